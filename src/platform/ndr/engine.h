// The one codec engine. Wire<M> gives the wire form of every C type that occurs in a record:
// its alignment, the fewest and the most octets its flat part can take, and the operations
// of encoding (Flat: check and store the flat part; Deferred: reach the referents of its
// pointers) and decoding (End, Get, GetDeferred). Records are composed from their
// descriptions; nothing here knows a record by name. A discriminated union is given its own
// Wire specialisation beside the records that hold it.
//
// Encoding is done in passes (Pass, in ndr_stream.h): Bound counts an upper bound of the
// length with no ids, Size the exact length, Write (or WriteOther, in another data
// representation) the octets. Each flat part is written with zero ids for its pointers, then
// walked again in member order (element order for arrays), giving each non-null pointer its
// id as its referent is reached and writing that referent whole when it is new: ids rise in
// the order in which referents appear. Decoding mirrors it, re-reading each id in the
// deferred walk, so no id is ever stored in a pointer.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <type_traits>

#include "platform/ndr/description.h"
#include "platform/ndr/ndr_stream.h"
#include "platform/ndr/refusal.h"

namespace dmi::ndr {

template <class M>
struct Wire;

// The bits of an enumeration as its integer: a C caller may store any 32-bit value in one.
template <class E>
auto RawValue(const E &value) {
    return std::bit_cast<std::underlying_type_t<E>>(value);
}

// Calls `step(member)` for each member of a description, in order, inlined: a call per
// member would cost more than most members' work.
template <class Tuple, class Step, std::size_t... I>
[[gnu::always_inline]] constexpr void ForEachIn(const Tuple &members, Step &step, std::index_sequence<I...>) {
    (step(std::get<I>(members)), ...);
}
template <class Tuple, class Step>
[[gnu::always_inline]] constexpr void ForEach(const Tuple &members, Step &&step) {
    ForEachIn(members, step, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <Pass P, class T>
std::size_t PutValue(const Encoder &e, std::size_t frontier, const T &value);
template <Pass P, class T>
std::size_t PutValueInline(const Encoder &e, std::size_t frontier, const T &value);
template <class T>
void GetWhole(NdrStream &s, T &value);

// The most octets the flat part of M takes from an aligned position: the largest over the
// positions modulo 8 at which it may start, since an arm of a union aligns to 8 on its own.
template <class M>
constexpr std::size_t MaxFlat() {
    std::size_t most = 0;
    for (std::size_t r = 0; r < 8; r += Wire<M>::alignment) most = std::max(most, Wire<M>::MaxEnd(r) - r);
    return most;
}

// Integers of 16, 32 and 64 bits, octets (booleans) and single characters: no pointers, no checks.
template <class M>
concept PlainScalar = std::is_same_v<M, std::uint16_t> || std::is_same_v<M, std::uint32_t> ||
                      std::is_same_v<M, std::int32_t> || std::is_same_v<M, std::uint64_t> ||
                      std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint8_t> || std::is_same_v<M, char>;

template <PlainScalar M>
struct Wire<M> {
    static constexpr std::size_t alignment = sizeof(M);
    static constexpr std::size_t minSize = sizeof(M);
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = false;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, alignment) + sizeof(M); }

    static void Check(const M &) {}
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const M &value) {
        if constexpr (Writes(P)) {
            if constexpr (std::is_same_v<M, char>) {
                e.PutChars<P>(at, &value, 1);
            } else {
                using U = std::conditional_t<
                    sizeof(M) == 1, std::uint8_t,
                    std::conditional_t<sizeof(M) == 2, std::uint16_t,
                                       std::conditional_t<sizeof(M) == 4, std::uint32_t, std::uint64_t>>>;
                e.Put<P>(at, static_cast<U>(value));
            }
        }
        return at + sizeof(M);
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const M &) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const M &) { return at + sizeof(M); }
    [[gnu::always_inline]] static void Get(NdrStream &s, std::size_t at, M &value) {
        if constexpr (std::is_same_v<M, char>) {
            s.LoadChars(at, &value, 1);
        } else if constexpr (sizeof(M) == 1) {
            value = s.LoadU8(at);
        } else if constexpr (sizeof(M) == 2) {
            value = s.LoadU16(at);
        } else if constexpr (sizeof(M) == 4) {
            value = static_cast<M>(s.LoadU32(at));
        } else {
            value = static_cast<M>(s.LoadU64(at));
        }
    }
    static void GetDeferred(NdrStream &, std::size_t, M &) {}
};

// Fixed character fields (a timestamp): alignment 1, no count.
template <std::size_t N>
struct Wire<char[N]> {
    static constexpr std::size_t alignment = 1;
    static constexpr std::size_t minSize = N;
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = false;
    static constexpr std::size_t MaxEnd(std::size_t at) { return at + N; }

    static void Check(const char (&)[N]) {}
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const char (&chars)[N]) {
        if constexpr (Writes(P)) e.PutChars<P>(at, chars, N);
        return at + N;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const char (&)[N]) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const char (&)[N]) { return at + N; }
    static void Get(NdrStream &s, std::size_t at, char (&chars)[N]) { s.LoadChars(at, chars, N); }
    static void GetDeferred(NdrStream &, std::size_t, char (&)[N]) {}
};

// Enumerations: 32 bits in memory, unsigned 16 bits on the wire. Only 0 to 32767 are sent;
// whatever 16 bits a peer sends are taken, zero-extended, and left for the caller to judge.
template <class E>
    requires std::is_enum_v<E>
struct Wire<E> {
    static constexpr std::size_t alignment = 2;
    static constexpr std::size_t minSize = 2;
    static constexpr bool hasPointers = false;
    static constexpr bool hasChecks = true;
    static constexpr std::int64_t kLargest = 32767;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 2) + 2; }

    static void Check(const E &value) {
        const auto raw = static_cast<std::int64_t>(RawValue(value));
        if (raw < 0 || raw > kLargest) Refuse(rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    }
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const E &value) {
        Check(value);
        if constexpr (Writes(P)) e.Put<P>(at, static_cast<std::uint16_t>(RawValue(value)));
        return at + 2;
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &, std::size_t, std::size_t frontier, const E &) {
        return frontier;
    }

    static std::size_t End(std::size_t at, const E &) { return at + 2; }
    static void Get(NdrStream &s, std::size_t at, E &value) {
        value = static_cast<E>(s.LoadU16(at));
    }
    static void GetDeferred(NdrStream &, std::size_t, E &) {}
};

// The referent of a full pointer found in a received message: null, an object decoded earlier
// in this message (of the same kind, or the message is refused), or a new one decoded here.
template <class T>
T *GetReferent(NdrStream &s, std::uint32_t id) {
    if (id == 0) return nullptr;
    if (const FullPointerTable::Referent *known = s.table().Find(id)) {
        if (known->type != kTypeTag<T>) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        return static_cast<T *>(known->object);
    }
    s.RequireOctets(AlignUp(s.position(), Wire<T>::alignment), Wire<T>::minSize);
    auto *object = static_cast<T *>(s.NewObject(id, kTypeTag<T>, sizeof(T), 0));
    GetWhole(s, *object);
    return object;
}

// A record whose only referents are arrays of characters, as a counted string is: its bound
// is inlined where a pointer reaches it (a call per string cost a list of values a tenth
// of its bound).
template <class F>
constexpr bool kHoldsOnlyCharacters = false;
template <class R, class M>
constexpr bool kHoldsOnlyCharacters<Member<R, M>> = !Wire<M>::hasPointers;
template <class R>
constexpr bool kHoldsOnlyCharacters<CountedArray<R, char>> = true;
template <class T>
constexpr bool kStringLike = [] {
    if constexpr (DescribedRecord<T>) {
        return std::apply([](const auto &...f) { return (kHoldsOnlyCharacters<std::remove_cvref_t<decltype(f)>> && ...); },
                          Record<T>::fields);
    } else {
        return false;
    }
}();

// A full pointer to a record or a union. Its flat part is the zero
// that every flat part starts as; the id goes in when the referent is reached.
template <class T>
struct Wire<T *> {
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 4;
    static constexpr bool hasPointers = true;
    static constexpr bool hasChecks = false;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 4; }

    static void Check(const T *) {}
    template <Pass P>
    static std::size_t Flat(const Encoder &, std::size_t at, const T *) {
        return at + 4;
    }
    template <Pass P>
    [[gnu::always_inline]] static std::size_t Deferred(const Encoder &e, std::size_t at, std::size_t frontier, const T *object) {
        if (object == nullptr) return frontier;
        if constexpr (P == Pass::Bound && kStringLike<T>) {
            return PutValueInline<P>(e, frontier, *object);
        } else if constexpr (P == Pass::Bound) {
            return PutValue<P>(e, frontier, *object);
        } else {
            const FullPointerTable::Reached reached = e.table->Reach(object, kTypeTag<T>, 0);
            if constexpr (Writes(P)) e.Put<P>(at, reached.id);
            return reached.isNew ? PutValue<P>(e, frontier, *object) : frontier;
        }
    }

    static std::size_t End(std::size_t at, const T *) { return at + 4; }
    static void Get(NdrStream &, std::size_t, T *&object) { object = nullptr; }
    static void GetDeferred(NdrStream &s, std::size_t at, T *&object) { object = GetReferent<T>(s, s.LoadU32(at)); }
};

template <Pass P, class T>
[[gnu::noinline]] std::size_t WriteFlatNearEnd(const Encoder &e, std::size_t at, const T &value);

// The flat part of a value written at `at`, which is aligned, after the fill octets from
// `from`: zeroed first (fill and ids included), checked once against the buffer, stored
// unchecked. The fill is zeroed by one store as wide as the alignment whatever its length:
// a branch on its length would go wrong after most strings.
template <Pass P, class T>
[[gnu::always_inline, gnu::flatten]] inline std::size_t WriteFlat(const Encoder &e, std::size_t from, std::size_t at,
                                                                  const T &value) {
    constexpr std::size_t zeroed = AlignUp(MaxFlat<T>(), Wire<T>::alignment);
    if (at <= e.size && zeroed <= e.size - at) [[likely]] {
        if constexpr (Wire<T>::alignment > 1) e.PutZeros<Wire<T>::alignment>(from);
        e.PutZeros<zeroed>(at);
        return Wire<T>::template Flat<P>(e, at, value);
    }
    e.ZeroFill(from, at);
    return WriteFlatNearEnd<P>(e, at, value);
}
// The flat part of a value at `at`, with no fill before it.
template <Pass P, class T>
[[gnu::always_inline, gnu::flatten]] inline std::size_t WriteFlat(const Encoder &e, std::size_t at, const T &value) {
    constexpr std::size_t zeroed = AlignUp(MaxFlat<T>(), Wire<T>::alignment);
    if (at <= e.size && zeroed <= e.size - at) [[likely]] {
        e.PutZeros<zeroed>(at);
        return Wire<T>::template Flat<P>(e, at, value);
    }
    return WriteFlatNearEnd<P>(e, at, value);
}

// Near the end of the buffer the flat part is made in a scratch area at the same position
// modulo 8 and copied as far as it reaches.
template <Pass P, class T>
std::size_t WriteFlatNearEnd(const Encoder &e, std::size_t at, const T &value) {
    constexpr std::size_t zeroed = AlignUp(MaxFlat<T>(), Wire<T>::alignment);
    std::uint8_t scratch[zeroed + 8] = {};
    Encoder near = e;
    near.out = scratch;
    near.size = sizeof scratch;
    const std::size_t offset = at % 8;
    const std::size_t length = Wire<T>::template Flat<P>(near, offset, value) - offset;
    e.RequireRoom(at, length);
    std::memcpy(e.out + at, scratch + offset, length);
    return at + length;
}

// The conformant array behind a counted record: max count, elements, their referents. Each
// element takes the same stride, whatever arm a union in it holds.
template <Pass P, class E>
std::size_t PutArray(const Encoder &e, std::size_t frontier, const E *list, std::uint32_t count) {
    using W = Wire<E>;
    const std::size_t at = AlignUp(frontier, 4);
    const std::size_t first = at + 4;
    if constexpr (std::is_same_v<E, char>) {
        if constexpr (Writes(P)) {
            // Fill, max count and characters: one check for all.
            e.RequireRoom(frontier, (first - frontier) + count);
            e.PutZeros<4>(frontier);
            e.Put<P>(at, count);
            e.PutChars<P>(first, list, count);
        }
        return first + count;
    } else {
        if constexpr (Writes(P)) {
            e.RequireRoom(frontier, first - frontier);
            e.PutZeros<4>(frontier); // the fill, whatever its length
            e.Put<P>(at, count);
        }
        constexpr std::size_t stride = AlignUp(MaxFlat<E>(), W::alignment);
        static_assert(AlignUp(W::minSize, W::alignment) == stride, "array elements of one stride");
        if (count == 0) return first;
        const std::size_t start = AlignUp(first, W::alignment);
        if constexpr (P == Pass::Bound) {
            frontier = start + std::size_t{count} * stride;
            if constexpr (W::hasChecks || W::hasPointers) {
                for (std::uint32_t i = 0; i < count && frontier <= e.limit; ++i) {
                    W::Check(list[i]);
                    frontier = W::template Deferred<P>(e, 0, frontier, list[i]);
                }
            }
            return frontier;
        } else {
            // The last element first: its zeroed span may pass the array's end, where the
            // referents go, and once it fits every stride before it does. The others zero
            // only their own stride, so each element's referents can follow it at once, in
            // the order the deferred walk reaches them.
            const std::size_t last = start + std::size_t{count - 1} * stride;
            if constexpr (Writes(P)) {
                e.ZeroFill(first, start);
                frontier = WriteFlat<P>(e, last, list[count - 1]);
            } else {
                frontier = W::template Flat<P>(e, last, list[count - 1]);
            }
            for (std::size_t i = 0, c = start; i + 1 < count; ++i, c += stride) {
                if constexpr (Writes(P)) {
                    e.PutZeros<stride>(c);
                    W::template Flat<P>(e, c, list[i]);
                } else if constexpr (W::hasChecks) {
                    W::Check(list[i]);
                }
                frontier = W::template Deferred<P>(e, c, frontier, list[i]);
            }
            return W::template Deferred<P>(e, last, frontier, list[count - 1]);
        }
    }
}

template <class E>
E *GetArray(NdrStream &s, std::uint32_t id, std::uint32_t count) {
    using W = Wire<E>;
    constexpr TypeTag type = kTypeTag<ArrayOf<E>>;
    if (id == 0) {
        if (count != 0) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        return nullptr;
    }
    if (const FullPointerTable::Referent *known = s.table().Find(id)) {
        if (known->type != type || known->count != count) Refuse(rpc::RPC_X_BAD_STUB_DATA);
        return static_cast<E *>(known->object);
    }
    const std::size_t at = s.Align(4);
    if (s.LoadU32(at) != count) Refuse(rpc::RPC_X_BAD_STUB_DATA);
    const std::size_t first = at + 4;
    // Every element but the last takes a whole stride: refuse a count the octets left cannot
    // hold before allocating for it.
    constexpr std::size_t stride = AlignUp(W::minSize, W::alignment);
    static_assert(std::is_same_v<E, char> || stride == AlignUp(MaxFlat<E>(), W::alignment));
    const std::size_t start = AlignUp(first, W::alignment);
    if (count != 0) s.RequireOctets(start, std::size_t{count - 1} * stride + W::minSize);
    auto *list = static_cast<E *>(s.NewObject(id, type, sizeof(E) * count, count));
    if constexpr (std::is_same_v<E, char>) {
        s.LoadChars(first, list, count);
        s.SetPosition(first + count);
    } else if (count == 0) {
        s.SetPosition(first);
    } else {
        // As encoding lays them out: the last element's end is where the referents start,
        // and each element's referents follow those of the one before.
        const std::size_t last = start + std::size_t{count - 1} * stride;
        W::Get(s, last, list[count - 1]);
        s.SetPosition(W::End(last, list[count - 1]));
        for (std::size_t i = 0, c = start; i + 1 < count; ++i, c += stride) {
            W::Get(s, c, list[i]);
            W::GetDeferred(s, c, list[i]);
        }
        W::GetDeferred(s, last, list[count - 1]);
    }
    return list;
}

// A member of a record, as its description names it.
template <class F>
struct FieldWire;

template <class R, class M>
struct FieldWire<Member<R, M>> {
    using W = Wire<M>;
    static constexpr std::size_t alignment = W::alignment;
    static constexpr std::size_t minSize = W::minSize;
    static constexpr bool hasPointers = W::hasPointers;
    static constexpr bool hasChecks = W::hasChecks;
    static constexpr std::size_t MaxEnd(std::size_t at) { return W::MaxEnd(at); }

    static void Check(const Member<R, M> &f, const R &r) { W::Check(r.*f.pointer); }
    template <Pass P>
    static std::size_t Flat(const Member<R, M> &f, const Encoder &e, std::size_t at, const R &r) {
        return W::template Flat<P>(e, at, r.*f.pointer);
    }
    template <Pass P>
    static std::size_t Deferred(const Member<R, M> &f, const Encoder &e, std::size_t at, std::size_t frontier,
                                const R &r) {
        return W::template Deferred<P>(e, at, frontier, r.*f.pointer);
    }

    [[gnu::always_inline]] static std::size_t End(const Member<R, M> &f, std::size_t at, const R &r) {
        return W::End(at, r.*f.pointer);
    }
    [[gnu::always_inline]] static void Get(const Member<R, M> &f, NdrStream &s, std::size_t at, R &r) {
        W::Get(s, at, r.*f.pointer);
    }
    [[gnu::always_inline]] static void GetDeferred(const Member<R, M> &f, NdrStream &s, std::size_t at, R &r) {
        W::GetDeferred(s, at, r.*f.pointer);
    }
};

template <class R, class E>
struct FieldWire<CountedArray<R, E>> {
    using F = CountedArray<R, E>;
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 8;
    static constexpr bool hasPointers = true;
    static constexpr bool hasChecks = true;
    static constexpr std::size_t MaxEnd(std::size_t at) { return AlignUp(at, 4) + 8; }

    static void Check(const F &f, const R &r) {
        // A count with no array would tell the peer of elements that are not there.
        if (r.*f.list == nullptr && r.*f.size != 0) Refuse(rpc::RPC_S_INVALID_BOUND);
    }
    template <Pass P>
    static std::size_t Flat(const F &f, const Encoder &e, std::size_t at, const R &r) {
        Check(f, r);
        if constexpr (Writes(P)) e.Put<P>(at, r.*f.size);
        return at + 8;
    }
    template <Pass P>
    [[gnu::always_inline]] static std::size_t Deferred(const F &f, const Encoder &e, std::size_t at, std::size_t frontier, const R &r) {
        const E *list = r.*f.list;
        if (list == nullptr) return frontier;
        if constexpr (P == Pass::Bound) {
            return PutArray<P>(e, frontier, list, r.*f.size);
        } else {
            const FullPointerTable::Reached reached = e.table->Reach(list, kTypeTag<ArrayOf<E>>, r.*f.size);
            if constexpr (Writes(P)) e.Put<P>(at + 4, reached.id);
            return reached.isNew ? PutArray<P>(e, frontier, list, r.*f.size) : frontier;
        }
    }

    static std::size_t End(const F &, std::size_t at, const R &) { return at + 8; }
    [[gnu::always_inline]] static void Get(const F &f, NdrStream &s, std::size_t at, R &r) {
        r.*f.size = s.LoadU32(at);
        r.*f.list = nullptr;
    }
    static void GetDeferred(const F &f, NdrStream &s, std::size_t at, R &r) {
        r.*f.list = GetArray<E>(s, s.LoadU32(at + 4), r.*f.size);
    }
};

template <class F>
using FieldWireOf = FieldWire<std::remove_cvref_t<F>>;

// A described record: its members one after another, each at its own alignment.
template <DescribedRecord R>
struct Wire<R> {
    static constexpr std::size_t alignment = Record<R>::alignment;
    // The shortest flat part: each member at its alignment, holding its shortest form.
    static constexpr std::size_t minSize = std::apply(
        [](const auto &...f) {
            std::size_t end = 0;
            ((end = AlignUp(end, FieldWireOf<decltype(f)>::alignment) + FieldWireOf<decltype(f)>::minSize), ...);
            return end;
        },
        Record<R>::fields);
    static constexpr bool hasPointers =
        std::apply([](const auto &...f) { return (FieldWireOf<decltype(f)>::hasPointers || ...); }, Record<R>::fields);
    static constexpr bool hasChecks =
        std::apply([](const auto &...f) { return (FieldWireOf<decltype(f)>::hasChecks || ...); }, Record<R>::fields);
    static constexpr std::size_t MaxEnd(std::size_t at) {
        return std::apply(
            [&](const auto &...f) {
                ((at = FieldWireOf<decltype(f)>::MaxEnd(AlignUp(at, FieldWireOf<decltype(f)>::alignment))), ...);
                return at;
            },
            Record<R>::fields);
    }

    // Runs `step(field, at)` for each member at its aligned position; `step` returns its end.
    template <class Step>
    [[gnu::always_inline]] static std::size_t Walk(std::size_t at, Step step) {
        ForEach(Record<R>::fields,
                [&](const auto &f) { at = step(f, AlignUp(at, FieldWireOf<decltype(f)>::alignment)); });
        return at;
    }

    // Runs `step(field, at)` for each member up to the last one with pointers, at its aligned
    // position: the ends of the members after it are not needed.
    static constexpr std::size_t kLastPointer = std::apply(
        [](const auto &...f) {
            std::size_t i = 0, last = 0;
            ((last = FieldWireOf<decltype(f)>::hasPointers ? i : last, ++i), ...);
            return last;
        },
        Record<R>::fields);
    template <class Step, std::size_t... I>
    [[gnu::always_inline]] static void WalkTo(std::size_t at, Step &step, const R &r, std::index_sequence<I...>) {
        ((at = AlignUp(at, FieldWireOf<decltype(std::get<I>(Record<R>::fields))>::alignment),
          step(std::get<I>(Record<R>::fields), at),
          at = I < kLastPointer ? FieldWireOf<decltype(std::get<I>(Record<R>::fields))>::End(std::get<I>(Record<R>::fields), at, r) : at),
         ...);
    }
    template <class Step>
    [[gnu::always_inline]] static void WalkToLastPointer(std::size_t at, Step step, const R &r) {
        WalkTo(at, step, r, std::make_index_sequence<kLastPointer + 1>{});
    }

    static void Check(const R &r) {
        ForEach(Record<R>::fields, [&](const auto &f) { FieldWireOf<decltype(f)>::Check(f, r); });
    }
    template <Pass P>
    static std::size_t Flat(const Encoder &e, std::size_t at, const R &r) {
        if constexpr (P == Pass::Bound) {
            Check(r);
            return at + MaxFlat<R>();
        } else {
            return Walk(at, [&](const auto &f, std::size_t c) { return FieldWireOf<decltype(f)>::template Flat<P>(f, e, c, r); });
        }
    }
    template <Pass P>
    static std::size_t Deferred(const Encoder &e, std::size_t at, std::size_t frontier, const R &r) {
        if constexpr (!hasPointers) {
            return frontier;
        } else if constexpr (!Writes(P)) {
            // Nothing is stored, so the members' positions do not matter.
            ForEach(Record<R>::fields, [&](const auto &f) {
                frontier = FieldWireOf<decltype(f)>::template Deferred<P>(f, e, 0, frontier, r);
            });
            return frontier;
        } else {
            WalkToLastPointer(at, [&](const auto &f, std::size_t c) {
                frontier = FieldWireOf<decltype(f)>::template Deferred<P>(f, e, c, frontier, r);
            }, r);
            return frontier;
        }
    }

    [[gnu::always_inline]] static std::size_t End(std::size_t at, const R &r) {
        return Walk(at, [&](const auto &f, std::size_t c) { return FieldWireOf<decltype(f)>::End(f, c, r); });
    }
    [[gnu::always_inline]] static void Get(NdrStream &s, std::size_t at, R &r) {
        Walk(at, [&](const auto &f, std::size_t c) {
            FieldWireOf<decltype(f)>::Get(f, s, c, r);
            return FieldWireOf<decltype(f)>::End(f, c, r);
        });
    }
    [[gnu::always_inline]] static void GetDeferred(NdrStream &s, std::size_t at, R &r) {
        if constexpr (hasPointers) {
            Walk(at, [&](const auto &f, std::size_t c) {
                FieldWireOf<decltype(f)>::GetDeferred(f, s, c, r);
                return FieldWireOf<decltype(f)>::End(f, c, r);
            });
        }
    }
};

// A value whole, from `frontier`: its flat part at its alignment, then its deferred
// referents. Returns where the next value may start.
// PutValue is its outlined form, PutValueInline its form inlined where it is called.
template <Pass P, class T>
std::size_t PutValue(const Encoder &e, std::size_t frontier, const T &value) {
    return PutValueInline<P>(e, frontier, value);
}
template <Pass P, class T>
[[gnu::always_inline]] inline std::size_t PutValueInline(const Encoder &e, std::size_t frontier, const T &value) {
    const std::size_t at = AlignUp(frontier, Wire<T>::alignment);
    std::size_t end;
    if constexpr (Writes(P)) {
        end = WriteFlat<P>(e, frontier, at, value);
    } else {
        end = Wire<T>::template Flat<P>(e, at, value);
    }
    if constexpr (Wire<T>::hasPointers) end = Wire<T>::template Deferred<P>(e, at, end, value);
    return end;
}

// A value whole, at the stream's position, in the stream's pass.
template <class T>
void PutWhole(NdrStream &s, const T &value) {
    const Encoder e = s.encoder();
    switch (s.direction()) {
    case Direction::Bound: s.SetPosition(PutValue<Pass::Bound>(e, s.position(), value)); break;
    case Direction::Size: s.SetPosition(PutValue<Pass::Size>(e, s.position(), value)); break;
    case Direction::Encode:
        s.SetPosition(s.representation() == kLittleEndianAscii ? PutValue<Pass::Write>(e, s.position(), value)
                                                                : PutValue<Pass::WriteOther>(e, s.position(), value));
        break;
    case Direction::Decode: Refuse(rpc::RPC_S_INTERNAL_ERROR);
    }
}

template <class T>
void GetWhole(NdrStream &s, T &value) {
    const std::size_t at = s.Align(Wire<T>::alignment);
    s.RequireOctets(at, Wire<T>::minSize);
    Wire<T>::Get(s, at, value);
    s.SetPosition(Wire<T>::End(at, value));
    Wire<T>::GetDeferred(s, at, value);
}

} // namespace dmi::ndr
