// The operations a stub calls, one per parameter shape, in the order of the operation's
// parameter list. Each refuses by raising dmi::rpc::RpcException, so a stub that raises
// needs no checks of its own.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "wire/data_union.h"

namespace dmi::wire {

template <class T>
concept ScalarParameter = std::is_same_v<T, std::uint32_t> || std::is_same_v<T, DmiBoolean> || std::is_enum_v<T>;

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

// An unsigned 32-bit value, a 16-bit enumeration or an 8-bit DmiBoolean, at its alignment.
template <ScalarParameter T>
void PutScalar(NdrStream &s, T value) {
    PutWhole(s, value);
}

// A reference parameter: the record whole, in place, no referent id.
template <DescribedRecord T>
void PutRef(NdrStream &s, const T *record) {
    RequireNonNull(record);
    PutWhole(s, *record);
}
inline void PutRef(NdrStream &s, const DmiDataUnion *value) {
    RequireNonNull(value);
    PutWhole(s, *value);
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
// decoded records belong to the caller.
inline std::uint32_t GetStatus(NdrStream &s) {
    const std::uint32_t status = GetScalar<std::uint32_t>(s);
    s.KeepDecoded();
    return status;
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

} // namespace dmi::wire
