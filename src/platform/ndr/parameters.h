// The operations a stub calls, one per parameter shape, in the order of the operation's
// parameter list. Each refuses by raising dmi::rpc::RpcException, so a stub that raises
// needs no checks of its own.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "platform/ndr/conformant_array.h"
#include "platform/ndr/engine.h"
#include "platform/ndr/full_pointer_table.h"
#include "platform/ndr/operation_table.h"
#include "platform/ndr/unique_pointer.h"
#include "platform/dce/status.h"

namespace dmi::ndr {

template <class T>
concept ScalarParameter = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint8_t> || std::is_enum_v<T>;

// Step one of every stub: a null reference parameter or out slot refuses RPC_X_NULL_REF_POINTER.
template <class... P>
void RequireNonNull(const P *...pointers) {
    if ((!pointers || ...)) Refuse(rpc::RPC_X_NULL_REF_POINTER);
}

// Also step one: every out record slot is checked and set to null before the call, so a call
// that fails anywhere leaves the caller nothing to free.
template <class... T>
void ClearOutSlots(T **...slots) {
    RequireNonNull(slots...);
    ((*slots = nullptr), ...);
}

// --- writing a request (client) or a reply (server)

// An unsigned 32-bit value, an enumeration or an octet (a boolean), at its alignment.
template <ScalarParameter T>
void PutScalar(NdrStream &s, T value) {
    PutWhole(s, value);
}

// A reference parameter: the record (or union) whole, in place, no referent id.
template <class T>
void PutRef(NdrStream &s, const T *record) {
    RequireNonNull(record);
    PutWhole(s, *record);
}

// A full-pointer parameter, or an out record in a reply: a referent id and, when the object
// is new in this call, the whole record right after it.
template <class T>
void PutFull(NdrStream &s, const T *record) {
    PutWhole(s, record);
}

// The status that ends every reply.
inline void PutStatus(NdrStream &s, std::uint32_t status) { PutWhole(s, status); }

// --- reading a reply (client) or a request (server)

template <ScalarParameter T>
T GetScalar(NdrStream &s) {
    T value{};
    GetWhole(s, value);
    return value;
}

// A reference parameter decoded into the caller's storage; what it points to comes from the
// stream's allocator.
template <class T>
void GetRef(NdrStream &s, T &record) {
    GetWhole(s, record);
}

template <class T>
T *GetFull(NdrStream &s) {
    T *record = nullptr;
    GetWhole(s, record);
    return record;
}

// An out record slot: whatever it held is ignored; it receives the decoded record or null,
// and is nulled again if the decode of the reply fails later.
template <class T>
void GetOut(NdrStream &s, T **slot) {
    RequireNonNull(slot);
    *slot = nullptr;
    s.NoteOutSlot(reinterpret_cast<void **>(slot));
    *slot = GetFull<T>(s);
}

inline void GetOutU32(NdrStream &s, std::uint32_t *slot) {
    RequireNonNull(slot);
    *slot = GetScalar<std::uint32_t>(s);
}

// The status at the end of a reply. Reading it completes the decode: from here on the
// decoded records belong to the caller, once `whole()` (which raises if the rest of the
// message fails to arrive) has returned.
template <class Whole = void (*)()>
std::uint32_t GetStatus(NdrStream &s, Whole &&whole = [] {}) {
    const std::uint32_t status = GetScalar<std::uint32_t>(s);
    whole();
    s.KeepDecoded();
    return status;
}

// --- the kinds of operation_table.h on the wire
//
// Travel<K> holds one parameter of kind K as a stub's own storage (`value`): Argument() is
// what the manager routine receives, Get and Put decode and encode it. The static members
// work on the caller's argument instead: Check refuses a null where the kind forbids one
// (before anything is sent), Send puts a request argument, Receive gets a reply one into the
// caller's slot, Shown gives what the call printer prints.
template <class K>
struct Travel;

template <Name N, class T>
struct Travel<In<N, T>> {
    T value{};
    static void Check(T) {}
    static void Send(NdrStream &s, T argument) { PutScalar(s, argument); }
    static const T &Shown(const T &argument) { return argument; }
    T Argument() { return value; }
    void Get(NdrStream &s) { value = GetScalar<T>(s); }
    void Put(NdrStream &s) const { Send(s, value); }
};

template <Name N, class T>
struct Travel<InRef<N, T>> {
    T value{};
    static void Check(const T *argument) { RequireNonNull(argument); }
    static void Send(NdrStream &s, const T *argument) { PutRef(s, argument); }
    static const T &Shown(const T *argument) { return *argument; }
    T *Argument() { return &value; }
    void Get(NdrStream &s) { GetRef(s, value); }
    void Put(NdrStream &s) const { Send(s, &value); }
};

template <Name N, class T>
struct Travel<InOptional<N, T>> {
    T *value = nullptr;
    static void Check(const T *) {}
    static void Send(NdrStream &s, const T *argument) { PutFull(s, argument); }
    static const T *Shown(const T *argument) { return argument; }
    T *Argument() { return value; }
    void Get(NdrStream &s) { value = GetFull<T>(s); }
    void Put(NdrStream &s) const { Send(s, value); }
};

template <Name N, class T>
struct Travel<InUnique<N, T>> {
    T *value = nullptr;
    static void Check(const T *) {}
    static void Send(NdrStream &s, const T *argument) { PutWhole(s, Unique<T>{const_cast<T *>(argument)}); }
    static const T *Shown(const T *argument) { return argument; }
    T *Argument() { return value; }
    void Get(NdrStream &s) {
        Unique<T> unique{};
        GetWhole(s, unique);
        value = unique.pointer;
    }
    void Put(NdrStream &s) const { Send(s, value); }
};

template <Name N, class T>
struct Travel<InArray<N, T>> {
    ConformantArray<const T> value{nullptr, 0};
    static void Check(const ConformantArray<const T> &) {}
    static void Send(NdrStream &s, const ConformantArray<const T> &argument) {
        PutScalar(s, argument.count);
        PutInPlace(s, argument);
    }
    ConformantArray<const T> Argument() { return value; }
    void Get(NdrStream &s) {
        const ConformantArray<T> array = GetConformant<T>(s, GetScalar<std::uint32_t>(s));
        value = {array.list, array.count};
    }
    void Put(NdrStream &s) const { Send(s, value); }
};

template <Name N, class T>
struct Travel<Out<N, T>> {
    T value{};
    static void Check(const T *slot) { RequireNonNull(slot); }
    static void Receive(NdrStream &s, T *slot) {
        RequireNonNull(slot);
        *slot = GetScalar<T>(s);
    }
    static const T &Shown(const T *slot) { return *slot; }
    T *Argument() { return &value; }
    void Get(NdrStream &s) { Receive(s, &value); }
    void Put(NdrStream &s) const { PutScalar(s, value); }
};

template <Name N, class T>
struct Travel<OutRef<N, T>> {
    T value{};
    static void Check(const T *slot) { RequireNonNull(slot); }
    static void Receive(NdrStream &s, T *slot) {
        RequireNonNull(slot);
        GetRef(s, *slot);
    }
    static const T &Shown(const T *slot) { return *slot; }
    T *Argument() { return &value; }
    void Get(NdrStream &s) { Receive(s, &value); }
    void Put(NdrStream &s) const { PutRef(s, &value); }
};

template <Name N, class T>
struct Travel<OutArray<N, T>> {
    VaryingArray<T> value{nullptr, 0, 0};
    static void Check(const VaryingArray<T> *slot) { RequireNonNull(slot); }
    static void Receive(NdrStream &s, VaryingArray<T> *slot) {
        RequireNonNull(slot);
        *slot = GetVarying<T>(s, GetScalar<std::uint32_t>(s));
    }
    VaryingArray<T> *Argument() { return &value; }
    void Get(NdrStream &s) { Receive(s, &value); }
    void Put(NdrStream &s) const {
        PutScalar(s, value.count);
        PutInPlace(s, VaryingArray<const T>{value.list, value.maximum, value.count});
    }
};

template <Name N, class T>
struct Travel<OutRecord<N, T>> {
    T *value = nullptr;
    static void Check(T *const *slot) { RequireNonNull(slot); }
    static void Receive(NdrStream &s, T **slot) { GetOut(s, slot); }
    static const T *Shown(T *const *slot) { return *slot; }
    T **Argument() { return &value; }
    void Get(NdrStream &s) { Receive(s, &value); }
    void Put(NdrStream &s) const { PutFull(s, value); }
};

// The result that ends every reply, as a parameter of its own.
struct ResultTravel {
    std::uint32_t value = 0;
    void Get(NdrStream &s) { value = GetStatus(s); }
    void Put(NdrStream &s) const { PutStatus(s, value); }
};

// The storage of a whole parameter list: a tuple of Travel<K>.
template <class Shape>
struct SlotsOf;
template <template <class...> class L, class... K>
struct SlotsOf<L<K...>> {
    using Type = std::tuple<Travel<K>...>;
};
template <class Shape>
using Slots = typename SlotsOf<Shape>::Type;

template <class... P>
void GetAll(NdrStream &s, std::tuple<P...> &slots) {
    std::apply([&](auto &...p) { (p.Get(s), ...); }, slots);
}
template <class... P>
void PutAll(NdrStream &s, const std::tuple<P...> &slots) {
    std::apply([&](const auto &...p) { (p.Put(s), ...); }, slots);
}

// --- whole messages; `params(stream)` puts the parameters in order

// Messages longer than this are sized exactly; shorter ones get a bound that counts an
// object reached twice twice, so a message of many aliases never costs more than this much.
inline constexpr std::size_t kBoundedSizingLimit = std::size_t{8} << 20;

// The exact length of the message, over a pointer table of its own so that the call's
// table is untouched.
template <class Params>
std::size_t EncodedLength(Params &&params) {
    FullPointerTable scratch;
    return scratch.RunWithIds([&] {
        NdrStream s = NdrStream::Sizing(scratch);
        params(s);
        return s.position();
    });
}

// A length the message fits in: an upper bound found with no pointer table while it stays
// within kBoundedSizingLimit, the exact length past it.
template <class Params>
std::size_t EncodedBound(Params &&params) {
    {
        NdrStream s = NdrStream::Bounding(kBoundedSizingLimit);
        params(s);
        if (s.position() <= kBoundedSizingLimit) return s.position();
    }
    return EncodedLength(params);
}

// Writes the message into `octets` with the call's table; returns the octets written.
template <class Params>
std::size_t Encode(std::span<std::uint8_t> octets, FullPointerTable &table, Params &&params,
                   DataRepresentation representation = kLittleEndianAscii) {
    return table.RunWithIds([&] {
        NdrStream s = NdrStream::Encoding(octets, table, representation);
        params(s);
        return s.position();
    });
}

} // namespace dmi::ndr
