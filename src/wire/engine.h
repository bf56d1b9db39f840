// The one codec engine. Wire<M> gives the wire form of every C type that occurs in a record:
// its alignment, the fewest octets its flat part can take, where its flat part ends, and the
// four operations (store and load the flat part; store and load the deferred referents), and
// Check: the refusals of storing the flat part without its stores, which is what sizing does.
// Records are composed from their descriptions; nothing here knows a record by name except
// DmiDataUnion, whose arms are described apart.
//
// Encoding writes each flat part with zero ids for its pointers, then walks the same flat
// part again in member order (element order for arrays), giving each non-null pointer its id
// as its referent is reached and writing that referent whole when it is new: ids rise in the
// order in which referents appear. Decoding mirrors it, re-reading each id in the deferred
// walk, so no id is ever stored in a pointer.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "wire/ndr_stream.h"
#include "wire/records.h"
#include "wire/refusal.h"

namespace dmi::wire {

template <class M>
struct Wire;

// The bits of an enumeration as its integer: a C caller may store any 32-bit value in one.
template <class E>
auto RawValue(const E &value) {
    return std::bit_cast<std::underlying_type_t<E>>(value);
}

template <class T>
void PutWhole(NdrStream &s, const T &value);
template <class T>
void GetWhole(NdrStream &s, T &value);

// Integers of 32 and 64 bits, DmiBoolean and single characters: no pointers, no checks.
template <class M>
concept PlainScalar = std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::int32_t> ||
                      std::is_same_v<M, std::uint64_t> || std::is_same_v<M, std::int64_t> ||
                      std::is_same_v<M, DmiBoolean> || std::is_same_v<M, char>;

template <PlainScalar M>
struct Wire<M> {
    static constexpr std::size_t alignment = sizeof(M);
    static constexpr std::size_t minSize = sizeof(M);
    static constexpr bool hasPointers = false;

    static std::size_t End(std::size_t at, const M &) { return at + sizeof(M); }
    static void Check(const M &) {}
    static void Put(NdrStream &s, std::size_t at, const M &value) {
        if constexpr (std::is_same_v<M, char>) {
            s.StoreChars(at, &value, 1);
        } else if constexpr (sizeof(M) == 1) {
            s.StoreU8(at, value);
        } else if constexpr (sizeof(M) == 4) {
            s.StoreU32(at, static_cast<std::uint32_t>(value));
        } else {
            s.StoreU64(at, static_cast<std::uint64_t>(value));
        }
    }
    static void Get(NdrStream &s, std::size_t at, M &value) {
        if constexpr (std::is_same_v<M, char>) {
            s.LoadChars(at, &value, 1);
        } else if constexpr (sizeof(M) == 1) {
            value = s.LoadU8(at);
        } else if constexpr (sizeof(M) == 4) {
            value = static_cast<M>(s.LoadU32(at));
        } else {
            value = static_cast<M>(s.LoadU64(at));
        }
    }
    static void PutDeferred(NdrStream &, std::size_t, const M &) {}
    static void GetDeferred(NdrStream &, std::size_t, M &) {}
};

// Fixed character fields (DmiTimestamp): alignment 1, no count.
template <std::size_t N>
struct Wire<char[N]> {
    static constexpr std::size_t alignment = 1;
    static constexpr std::size_t minSize = N;
    static constexpr bool hasPointers = false;

    static std::size_t End(std::size_t at, const char (&)[N]) { return at + N; }
    static void Check(const char (&)[N]) {}
    static void Put(NdrStream &s, std::size_t at, const char (&chars)[N]) { s.StoreChars(at, chars, N); }
    static void Get(NdrStream &s, std::size_t at, char (&chars)[N]) { s.LoadChars(at, chars, N); }
    static void PutDeferred(NdrStream &, std::size_t, const char (&)[N]) {}
    static void GetDeferred(NdrStream &, std::size_t, char (&)[N]) {}
};

// Enumerations: 32 bits in memory, unsigned 16 bits holding 0 to 32767 on the wire.
template <class E>
    requires std::is_enum_v<E>
struct Wire<E> {
    static constexpr std::size_t alignment = 2;
    static constexpr std::size_t minSize = 2;
    static constexpr bool hasPointers = false;
    static constexpr std::int64_t kLargest = 32767;

    static std::size_t End(std::size_t at, const E &) { return at + 2; }
    static void Check(const E &value) {
        const auto raw = static_cast<std::int64_t>(RawValue(value));
        if (raw < 0 || raw > kLargest) Refuse(rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE);
    }
    static void Put(NdrStream &s, std::size_t at, const E &value) {
        Check(value);
        s.StoreU16(at, static_cast<std::uint16_t>(RawValue(value)));
    }
    static void Get(NdrStream &s, std::size_t at, E &value) {
        const std::uint16_t raw = s.LoadU16(at);
        if (raw > kLargest) Refuse(rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE);
        value = static_cast<E>(raw);
    }
    static void PutDeferred(NdrStream &, std::size_t, const E &) {}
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

// A full pointer to a record, a DmiTimestamp or a DmiDataUnion.
template <class T>
struct Wire<T *> {
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 4;
    static constexpr bool hasPointers = true;

    static std::size_t End(std::size_t at, const T *) { return at + 4; }
    static void Check(const T *) {}
    static void Put(NdrStream &s, std::size_t at, const T *) { s.StoreU32(at, 0); }
    static void PutDeferred(NdrStream &s, std::size_t at, const T *object) {
        if (object == nullptr) return;
        const FullPointerTable::Reached reached = s.table().Reach(object, kTypeTag<T>, 0);
        s.StoreU32(at, reached.id);
        if (reached.isNew) PutWhole(s, *object);
    }
    static void Get(NdrStream &, std::size_t, T *&object) { object = nullptr; }
    static void GetDeferred(NdrStream &s, std::size_t at, T *&object) { object = GetReferent<T>(s, s.LoadU32(at)); }
};

// The conformant array behind a counted record: max count, elements, their referents.
template <class E>
void PutArray(NdrStream &s, const E *list, std::uint32_t count) {
    using W = Wire<E>;
    const std::size_t at = s.Align(4);
    s.StoreU32(at, count);
    const std::size_t first = at + 4;
    if constexpr (std::is_same_v<E, char>) {
        s.StoreChars(first, list, count);
        s.SetPosition(first + count);
    } else {
        std::size_t next = first;
        if (s.writes()) {
            for (std::uint32_t i = 0; i < count; ++i) {
                next = s.PadAt(next, W::alignment);
                W::Put(s, next, list[i]);
                next = W::End(next, list[i]);
            }
        } else {
            for (std::uint32_t i = 0; i < count; ++i) {
                next = AlignUp(next, W::alignment);
                W::Check(list[i]);
                next = W::End(next, list[i]);
            }
        }
        s.SetPosition(next);
        if constexpr (W::hasPointers) {
            next = first;
            for (std::uint32_t i = 0; i < count; ++i) {
                next = AlignUp(next, W::alignment);
                W::PutDeferred(s, next, list[i]);
                next = W::End(next, list[i]);
            }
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
    // Every element but the last takes at least a whole stride: refuse a count the octets
    // left cannot hold before allocating for it.
    constexpr std::size_t stride = AlignUp(W::minSize, W::alignment);
    const std::size_t start = AlignUp(first, W::alignment);
    if (count != 0 && (start + W::minSize > s.size() || count - 1 > (s.size() - start - W::minSize) / stride)) {
        Refuse(rpc::RPC_X_BAD_STUB_DATA);
    }
    auto *list = static_cast<E *>(s.NewObject(id, type, sizeof(E) * count, count));
    if constexpr (std::is_same_v<E, char>) {
        s.LoadChars(first, list, count);
        s.SetPosition(first + count);
    } else {
        std::size_t next = first;
        for (std::uint32_t i = 0; i < count; ++i) {
            next = AlignUp(next, W::alignment);
            W::Get(s, next, list[i]);
            next = W::End(next, list[i]);
        }
        s.SetPosition(next);
        if constexpr (W::hasPointers) {
            next = first;
            for (std::uint32_t i = 0; i < count; ++i) {
                next = AlignUp(next, W::alignment);
                W::GetDeferred(s, next, list[i]);
                next = W::End(next, list[i]);
            }
        }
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

    static std::size_t End(const Member<R, M> &f, std::size_t at, const R &r) { return W::End(at, r.*f.pointer); }
    static void Check(const Member<R, M> &f, const R &r) { W::Check(r.*f.pointer); }
    static void Put(const Member<R, M> &f, NdrStream &s, std::size_t at, const R &r) { W::Put(s, at, r.*f.pointer); }
    static void PutDeferred(const Member<R, M> &f, NdrStream &s, std::size_t at, const R &r) {
        W::PutDeferred(s, at, r.*f.pointer);
    }
    static void Get(const Member<R, M> &f, NdrStream &s, std::size_t at, R &r) { W::Get(s, at, r.*f.pointer); }
    static void GetDeferred(const Member<R, M> &f, NdrStream &s, std::size_t at, R &r) {
        W::GetDeferred(s, at, r.*f.pointer);
    }
};

template <class R, class E>
struct FieldWire<CountedArray<R, E>> {
    using F = CountedArray<R, E>;
    static constexpr std::size_t alignment = 4;
    static constexpr std::size_t minSize = 8;
    static constexpr bool hasPointers = true;

    static std::size_t End(const F &, std::size_t at, const R &) { return at + 8; }
    static void Check(const F &f, const R &r) {
        // A count with no array would tell the peer of elements that are not there.
        if (r.*f.list == nullptr && r.*f.size != 0) Refuse(rpc::RPC_S_INVALID_BOUND);
    }
    static void Put(const F &f, NdrStream &s, std::size_t at, const R &r) {
        Check(f, r);
        s.StoreU32(at, r.*f.size);
        s.StoreU32(at + 4, 0);
    }
    static void PutDeferred(const F &f, NdrStream &s, std::size_t at, const R &r) {
        const E *list = r.*f.list;
        if (list == nullptr) return;
        const FullPointerTable::Reached reached = s.table().Reach(list, kTypeTag<ArrayOf<E>>, r.*f.size);
        s.StoreU32(at + 4, reached.id);
        if (reached.isNew) PutArray(s, list, r.*f.size);
    }
    static void Get(const F &f, NdrStream &s, std::size_t at, R &r) {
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

    static constexpr auto kAlignUp = [](std::size_t at, std::size_t alignment) { return AlignUp(at, alignment); };

    // Runs `step(field, at)` for each member at its aligned position; `step` returns its end.
    template <class Pad, class Step>
    static std::size_t Walk(std::size_t at, Pad pad, Step step) {
        std::apply([&](const auto &...f) { ((at = step(f, pad(at, FieldWireOf<decltype(f)>::alignment))), ...); },
                   Record<R>::fields);
        return at;
    }

    static std::size_t End(std::size_t at, const R &r) {
        return Walk(at, kAlignUp, [&](const auto &f, std::size_t c) { return FieldWireOf<decltype(f)>::End(f, c, r); });
    }
    static void Check(const R &r) {
        std::apply([&](const auto &...f) { (FieldWireOf<decltype(f)>::Check(f, r), ...); }, Record<R>::fields);
    }
    static void Put(NdrStream &s, std::size_t at, const R &r) {
        Walk(at, [&](std::size_t c, std::size_t a) { return s.PadAt(c, a); },
             [&](const auto &f, std::size_t c) {
                 FieldWireOf<decltype(f)>::Put(f, s, c, r);
                 return FieldWireOf<decltype(f)>::End(f, c, r);
             });
    }
    static void PutDeferred(NdrStream &s, std::size_t at, const R &r) {
        if constexpr (hasPointers) {
            Walk(at, kAlignUp, [&](const auto &f, std::size_t c) {
                FieldWireOf<decltype(f)>::PutDeferred(f, s, c, r);
                return FieldWireOf<decltype(f)>::End(f, c, r);
            });
        }
    }
    static void Get(NdrStream &s, std::size_t at, R &r) {
        Walk(at, kAlignUp, [&](const auto &f, std::size_t c) {
            FieldWireOf<decltype(f)>::Get(f, s, c, r);
            return FieldWireOf<decltype(f)>::End(f, c, r);
        });
    }
    static void GetDeferred(NdrStream &s, std::size_t at, R &r) {
        if constexpr (hasPointers) {
            Walk(at, kAlignUp, [&](const auto &f, std::size_t c) {
                FieldWireOf<decltype(f)>::GetDeferred(f, s, c, r);
                return FieldWireOf<decltype(f)>::End(f, c, r);
            });
        }
    }
};

// DmiDataUnion: `type` in 16 bits, then the selected arm at the arm's own alignment.
template <>
struct Wire<DmiDataUnion> {
    static constexpr std::size_t alignment = 2;
    static constexpr std::size_t minSize = 6;
    static constexpr bool hasPointers = true;

    // Calls `visit(arm)` with the arm `type` selects; refuses a type that selects none.
    template <class Visit>
    static void WithArm(const DmiDataType &type, Visit visit) {
        const auto raw = RawValue(type);
        const bool found = std::apply(
            [&](const auto &...arm) { return ((RawValue(arm.type) == raw ? (visit(arm), true) : false) || ...); },
            DataUnionArms::arms);
        if (!found) Refuse(rpc::RPC_S_INVALID_TAG);
    }
    template <class A>
    using ArmWire = Wire<typename std::remove_cvref_t<A>::Type>;
    // Calls `visit(arm)` when `type` selects an arm with pointers; the flat part checked `type`.
    template <class Visit>
    static void WithPointerArm(const DmiDataType &type, Visit visit) {
        const auto raw = RawValue(type);
        std::apply(
            [&](const auto &...arm) {
                ((ArmWire<decltype(arm)>::hasPointers && RawValue(arm.type) == raw ? (visit(arm), true) : false) ||
                 ...);
            },
            DataUnionArms::arms);
    }
    template <class A>
    static std::size_t ArmAt(std::size_t at) {
        return AlignUp(at + 2, ArmWire<A>::alignment);
    }

    // The alignment and size of each arm by type, 0 where the type selects no arm.
    static constexpr auto kArmForms = [] {
        std::array<std::pair<std::uint8_t, std::uint8_t>, 12> forms{};
        std::apply(
            [&](const auto &...arm) {
                ((forms[arm.type] = {ArmWire<decltype(arm)>::alignment, ArmWire<decltype(arm)>::minSize}), ...);
            },
            DataUnionArms::arms);
        return forms;
    }();

    static std::size_t End(std::size_t at, const DmiDataUnion &u) {
        const auto raw = static_cast<std::size_t>(RawValue(u.type));
        if (raw >= kArmForms.size() || kArmForms[raw].first == 0) Refuse(rpc::RPC_S_INVALID_TAG);
        return AlignUp(at + 2, kArmForms[raw].first) + kArmForms[raw].second;
    }
    static void Check(const DmiDataUnion &u) {
        WithArm(u.type, [](const auto &) {});
    }
    static void Put(NdrStream &s, std::size_t at, const DmiDataUnion &u) {
        WithArm(u.type, [&](const auto &arm) {
            s.StoreU16(at, static_cast<std::uint16_t>(RawValue(u.type)));
            const std::size_t armAt = s.PadAt(at + 2, ArmWire<decltype(arm)>::alignment);
            ArmWire<decltype(arm)>::Put(s, armAt, u.value.*arm.pointer);
        });
    }
    static void PutDeferred(NdrStream &s, std::size_t at, const DmiDataUnion &u) {
        WithPointerArm(u.type, [&](const auto &arm) {
            ArmWire<decltype(arm)>::PutDeferred(s, ArmAt<decltype(arm)>(at), u.value.*arm.pointer);
        });
    }
    static void Get(NdrStream &s, std::size_t at, DmiDataUnion &u) {
        u.type = static_cast<DmiDataType>(s.LoadU16(at));
        std::memset(&u.value, 0, sizeof u.value);
        WithArm(u.type, [&](const auto &arm) {
            ArmWire<decltype(arm)>::Get(s, ArmAt<decltype(arm)>(at), u.value.*arm.pointer);
        });
    }
    static void GetDeferred(NdrStream &s, std::size_t at, DmiDataUnion &u) {
        WithPointerArm(u.type, [&](const auto &arm) {
            ArmWire<decltype(arm)>::GetDeferred(s, ArmAt<decltype(arm)>(at), u.value.*arm.pointer);
        });
    }
};

// A value whole, at the stream's position: its flat part, then its deferred referents.
template <class T>
void PutWhole(NdrStream &s, const T &value) {
    const std::size_t at = s.Align(Wire<T>::alignment);
    if (s.writes()) {
        Wire<T>::Put(s, at, value);
    } else {
        Wire<T>::Check(value);
    }
    s.SetPosition(Wire<T>::End(at, value));
    Wire<T>::PutDeferred(s, at, value);
}

template <class T>
void GetWhole(NdrStream &s, T &value) {
    const std::size_t at = s.Align(Wire<T>::alignment);
    s.RequireOctets(at, Wire<T>::minSize);
    Wire<T>::Get(s, at, value);
    s.SetPosition(Wire<T>::End(at, value));
    Wire<T>::GetDeferred(s, at, value);
}

} // namespace dmi::wire
