// A conformant structure of a length and that many octets (at most N), such as a protocol
// tower: the conformance first, then the length, which must agree with it, then the octets,
// taken as they are whatever the character set.
#pragma once

#include <cstdint>

#include "platform/ndr/engine.h"

namespace dmi::ndr {

template <std::size_t N>
struct CountedOctets {
    std::uint32_t length;
    std::uint8_t *octets;
};

template <std::size_t N>
struct Wire<CountedOctets<N>> {
    using C = CountedOctets<N>;
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 8;
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = true;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 8 + N; }

    static void Check(const C &c) {
        if (c.length > N || (c.octets == nullptr && c.length != 0)) Refuse(rpc::RPC_S_INVALID_BOUND);
    }
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const C &c) {
        Check(c);
        if constexpr (Writes(P)) {
            e.Put(at, c.length);
            e.Put(at + 4, c.length);
            e.PutOctets(at + 8, c.octets, c.length);
        }
        return at + 8 + c.length;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const C &) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const C &c) { return at + 8 + c.length; }
    static void Get(NdrStream &s, std::size_t at, C &c) {
        const std::uint32_t conformance = s.LoadU32(at);
        c.length = s.LoadU32(at + 4);
        if (conformance != c.length || c.length > N) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        s.RequireOctets(at + 8, c.length);
        c.octets = static_cast<std::uint8_t *>(s.NewUnnamed(c.length));
        s.LoadOctets(at + 8, c.octets, c.length);
    }
    static void GetDeferred(NdrStream &, std::size_t, C &) {}
};

} // namespace dmi::ndr
