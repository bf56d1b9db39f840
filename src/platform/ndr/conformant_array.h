// Conformant and conformant varying arrays in place (a parameter, or what a reference pointer
// denotes): the max count, for a varying one offset 0 and the actual count, the elements one
// after another at their alignment, then the referents of their pointers in element order.
// Unlike the arrays behind counted records, elements may differ in size (a varying string in
// each), so they are walked one by one.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/ndr/engine.h"

namespace dmi::ndr {

// The flat parts of `count` elements from `frontier`, then their referents.
template <Pass P, class E>
std::size_t PutElements(const Encoder &e, std::size_t frontier, const E *list, std::uint32_t count) {
    using W = Wire<E>;
    const std::size_t first = frontier;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = AlignUp(frontier, W::alignment);
        if constexpr (Writes(P)) {
            e.ZeroFill(frontier, at);
            frontier = WriteFlat<P>(e, at, list[i]);
        } else {
            frontier = W::template Flat<P>(e, at, list[i]);
        }
    }
    if constexpr (W::hasPointers) {
        for (std::size_t i = 0, at = first; i < count; ++i) {
            at = AlignUp(at, W::alignment);
            frontier = W::template Deferred<P>(e, at, frontier, list[i]);
            at = P == Pass::Bound ? at + MaxFlat<E>() : W::End(at, list[i]);
        }
    }
    return frontier;
}

template <class E>
E *GetElements(NdrStream &s, std::uint32_t count) {
    using W = Wire<E>;
    // Refuse a count the octets left cannot hold before allocating for it.
    constexpr std::size_t stride = AlignUp(W::minSize, W::alignment);
    if (count == 0) return nullptr;
    s.RequireOctets(s.position(), std::size_t{count - 1} * stride + W::minSize);
    auto *list = static_cast<E *>(s.NewUnnamed(sizeof(E) * count));
    const std::size_t first = s.position();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = s.Align(W::alignment);
        s.RequireOctets(at, W::minSize);
        W::Get(s, at, list[i]);
        s.SetPosition(W::End(at, list[i]));
    }
    if constexpr (W::hasPointers) {
        for (std::size_t i = 0, at = first; i < count; ++i) {
            at = AlignUp(at, W::alignment);
            W::GetDeferred(s, at, list[i]);
            at = W::End(at, list[i]);
        }
    }
    return list;
}

template <class E>
struct ConformantArray {
    E *list;
    std::uint32_t count;
};

template <class E>
struct VaryingArray {
    E *list;
    std::uint32_t maximum; // the conformance; at least `count`
    std::uint32_t count;
};

template <Pass P, class E>
std::size_t PutArrayInPlace(const Encoder &e, std::size_t frontier, const ConformantArray<E> &a) {
    const std::size_t at = AlignUp(frontier, 4);
    if constexpr (Writes(P)) {
        e.ZeroFill(frontier, at);
        e.RequireRoom(at, 4);
        e.Put(at, a.count);
    }
    return PutElements<P>(e, at + 4, a.list, a.count);
}

template <Pass P, class E>
std::size_t PutArrayInPlace(const Encoder &e, std::size_t frontier, const VaryingArray<E> &a) {
    if (a.count > a.maximum) Refuse(rpc::RPC_S_INVALID_BOUND);
    const std::size_t at = AlignUp(frontier, 4);
    if constexpr (Writes(P)) {
        e.ZeroFill(frontier, at);
        e.RequireRoom(at, 12);
        e.Put(at, a.maximum);
        e.Put(at + 4, std::uint32_t{0});
        e.Put(at + 8, a.count);
    }
    return PutElements<P>(e, at + 12, a.list, a.count);
}

// An array in place at the stream's position, in the stream's pass.
template <class A>
void PutInPlace(NdrStream &s, const A &array) {
    const Encoder e = s.encoder();
    switch (s.direction()) {
    case Direction::Bound: s.SetPosition(PutArrayInPlace<Pass::Bound>(e, s.position(), array)); break;
    case Direction::Size: s.SetPosition(PutArrayInPlace<Pass::Size>(e, s.position(), array)); break;
    case Direction::Encode:
        s.SetPosition(s.representation() == kLittleEndianAscii ? PutArrayInPlace<Pass::Write>(e, s.position(), array)
                                                                : PutArrayInPlace<Pass::WriteOther>(e, s.position(), array));
        break;
    case Direction::Decode: Refuse(rpc::RPC_S_INTERNAL_ERROR);
    }
}

// A conformant array whose count the message gave before it: the conformance must agree.
template <class E>
ConformantArray<E> GetConformant(NdrStream &s, std::uint32_t count) {
    const std::size_t at = s.Align(4);
    if (s.LoadU32(at) != count) Refuse(rpc::RPC_X_BAD_STUB_DATA);
    s.SetPosition(at + 4);
    return {GetElements<E>(s, count), count};
}

// A conformant varying array whose actual count the message gave before it.
template <class E>
VaryingArray<E> GetVarying(NdrStream &s, std::uint32_t count) {
    const std::size_t at = s.Align(4);
    const std::uint32_t maximum = s.LoadU32(at);
    if (s.LoadU32(at + 4) != 0 || s.LoadU32(at + 8) != count || count > maximum) Refuse(rpc::RPC_X_BAD_STUB_DATA);
    s.SetPosition(at + 12);
    return {GetElements<E>(s, count), maximum, count};
}

} // namespace dmi::ndr
