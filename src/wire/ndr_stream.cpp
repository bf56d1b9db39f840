/*
 * Moves values between memory and the octets of one message, at offsets the caller gives. Stores
 * pass through Writable, which yields null unless the stream encodes, so the same calls can also
 * size a message; loads pass through Readable, which checks the received length. Decoded objects
 * are entered in the pointer table and out slots are noted, which lets the destructor undo a
 * decode that never reached KeepDecoded.
 */
#include "wire/ndr_stream.h"

#include <bit>
#include <cstring>
#include <new>

#include "wire/refusal.h"

namespace dmi::wire {
namespace {

constexpr std::uint16_t Swapped(std::uint16_t v) { return __builtin_bswap16(v); }
constexpr std::uint32_t Swapped(std::uint32_t v) { return __builtin_bswap32(v); }
constexpr std::uint64_t Swapped(std::uint64_t v) { return __builtin_bswap64(v); }

// Swaps only when the message and the host differ in byte order. A swap undoes itself, so stores
// and loads share this function.
template <class U>
U Ordered(U value, bool bigEndian) {
    return (bigEndian == (std::endian::native == std::endian::big)) ? value : Swapped(value);
}

} // namespace

NdrStream NdrStream::Encoding(std::span<std::uint8_t> octets, FullPointerTable &table,
                              DataRepresentation representation) {
    // There is no allocator when encoding, so NewObject and allocator() are for decoding streams.
    return NdrStream(Direction::Encode, table, nullptr, octets.data(), nullptr, octets.size(), representation);
}

NdrStream NdrStream::Decoding(std::span<const std::uint8_t> octets, DataRepresentation representation,
                              FullPointerTable &table, Allocator &allocator) {
    return NdrStream(Direction::Decode, table, &allocator, nullptr, octets.data(), octets.size(), representation);
}

NdrStream::~NdrStream() {
    // Sizing and encoding streams allocate no objects, and a kept decode belongs to the caller, so
    // neither has anything to undo.
    if (direction_ != Direction::Decode || kept_) return;
    table_->ReleaseDecoded(*allocator_);
    for (void **slot : outSlots_) *slot = nullptr;
}

std::uint8_t *NdrStream::Writable(std::size_t at, std::size_t count) {
    // This comes before the range check because a sizing stream has size 0 and would otherwise
    // refuse its first store.
    if (direction_ != Direction::Encode) return nullptr;
    // Compares by subtraction because at + count could wrap around; the first test keeps size_ -
    // at from going below zero. With size 12 and at 8, a count of 4 fits and 5 is refused.
    if (at > size_ || count > size_ - at) Refuse(rpc::RPC_X_BYTE_COUNT_TOO_SMALL);
    return out_ + at;
}

const std::uint8_t *NdrStream::Readable(std::size_t at, std::size_t count) const {
    RequireOctets(at, count);
    return in_ + at;
}

void NdrStream::RequireOctets(std::size_t at, std::size_t count) const {
    if (at > size_ || count > size_ - at) Refuse(rpc::RPC_X_BAD_STUB_DATA);
}

std::size_t NdrStream::PadAt(std::size_t at, std::size_t alignment) {
    // With at 5 and alignment 4 the result is 8, and octets 5 to 7 are zeroed when encoding, so no
    // stale buffer content is sent. When sizing or decoding, the offset just moves on.
    const std::size_t aligned = AlignUp(at, alignment);
    if (aligned != at) {
        if (std::uint8_t *fill = Writable(at, aligned - at)) std::memset(fill, 0, aligned - at);
    }
    return aligned;
}

void NdrStream::StoreU8(std::size_t at, std::uint8_t value) {
    if (std::uint8_t *to = Writable(at, 1)) *to = value;
}

void NdrStream::StoreU16(std::size_t at, std::uint16_t value) {
    if (std::uint8_t *to = Writable(at, 2)) {
        value = Ordered(value, representation_.bigEndian);
        std::memcpy(to, &value, 2);
    }
}

void NdrStream::StoreU32(std::size_t at, std::uint32_t value) {
    if (std::uint8_t *to = Writable(at, 4)) {
        value = Ordered(value, representation_.bigEndian);
        std::memcpy(to, &value, 4);
    }
}

void NdrStream::StoreU64(std::size_t at, std::uint64_t value) {
    if (std::uint8_t *to = Writable(at, 8)) {
        value = Ordered(value, representation_.bigEndian);
        std::memcpy(to, &value, 8);
    }
}

void NdrStream::StoreChars(std::size_t at, const char *chars, std::size_t count) {
    std::uint8_t *to = Writable(at, count);
    // An empty run still has its offset checked by Writable, but chars is not touched, so it may
    // be null.
    if (to == nullptr || count == 0) return;
    if (representation_.ebcdic) {
        CopyToEbcdic(to, chars, count);
    } else {
        std::memcpy(to, chars, count);
    }
}

std::uint8_t NdrStream::LoadU8(std::size_t at) const { return *Readable(at, 1); }

std::uint16_t NdrStream::LoadU16(std::size_t at) const {
    std::uint16_t value;
    // Copied rather than read through a cast pointer, as the received octets may not be aligned in
    // memory for the type.
    std::memcpy(&value, Readable(at, 2), 2);
    return Ordered(value, representation_.bigEndian);
}

std::uint32_t NdrStream::LoadU32(std::size_t at) const {
    std::uint32_t value;
    std::memcpy(&value, Readable(at, 4), 4);
    return Ordered(value, representation_.bigEndian);
}

std::uint64_t NdrStream::LoadU64(std::size_t at) const {
    std::uint64_t value;
    std::memcpy(&value, Readable(at, 8), 8);
    return Ordered(value, representation_.bigEndian);
}

void NdrStream::LoadChars(std::size_t at, char *chars, std::size_t count) const {
    const std::uint8_t *from = Readable(at, count);
    if (count == 0) return;
    if (representation_.ebcdic) {
        CopyFromEbcdic(chars, from, count);
    } else {
        std::memcpy(chars, from, count);
    }
}

void *NdrStream::NewObject(std::uint32_t id, TypeTag type, std::size_t bytes, std::uint32_t count) {
    void *object = allocator_->Allocate(bytes);
    if (object == nullptr) Refuse(rpc::ERROR_OUTOFMEMORY);
    try {
        // Once added, the object is released through the table if the decode fails. If Add throws,
        // the table does not hold it, so it is released here before the exception goes on.
        table_->Add(id, FullPointerTable::Referent{object, type, count});
    } catch (...) {
        allocator_->Release(object);
        throw;
    }
    return object;
}

void NdrStream::NoteOutSlot(void **slot) {
    try {
        outSlots_.push_back(slot);
    } catch (const std::bad_alloc &) {
        // Turns the vector's allocation failure into the same refusal NewObject raises, so callers
        // meet one kind of out-of-memory error.
        Refuse(rpc::ERROR_OUTOFMEMORY);
    }
}

} // namespace dmi::wire
