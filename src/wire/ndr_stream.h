// One message being sized, encoded or decoded: its octets, the position (counted from the
// first octet of the stub data), the direction, the data representation and the call's
// FullPointerTable. Every load is checked against the octets received and every store
// against the buffer; the stream does no I/O.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "wire/allocator.h"
#include "wire/data_representation.h"
#include "wire/full_pointer_table.h"

namespace dmi::wire {

enum class Direction { Size, Encode, Decode };

constexpr std::size_t AlignUp(std::size_t at, std::size_t alignment) {
    return (at + alignment - 1) & ~(alignment - 1);
}

class NdrStream {
public:
    // Counts the octets of a message without writing any.
    static NdrStream Sizing(FullPointerTable &table) {
        return NdrStream(Direction::Size, table, nullptr, nullptr, nullptr, 0, kLittleEndianAscii);
    }
    // Writes into `octets`; a store past its end refuses with RPC_X_BYTE_COUNT_TOO_SMALL.
    static NdrStream Encoding(std::span<std::uint8_t> octets, FullPointerTable &table,
                              DataRepresentation representation = kLittleEndianAscii);
    // Reads a received message; every decoded object comes from `allocator`.
    static NdrStream Decoding(std::span<const std::uint8_t> octets, DataRepresentation representation,
                              FullPointerTable &table, Allocator &allocator);

    NdrStream(const NdrStream &) = delete;
    NdrStream &operator=(const NdrStream &) = delete;
    // A decode that did not reach KeepDecoded failed: its objects go back to the allocator and
    // the out slots it filled are nulled, so the caller has nothing to free.
    ~NdrStream();

    Direction direction() const noexcept { return direction_; }
    bool writes() const noexcept { return direction_ == Direction::Encode; }
    std::size_t position() const noexcept { return position_; }
    std::size_t size() const noexcept { return size_; }
    DataRepresentation representation() const noexcept { return representation_; }
    FullPointerTable &table() noexcept { return *table_; }
    Allocator &allocator() noexcept { return *allocator_; }

    void SetPosition(std::size_t at) noexcept { position_ = at; }
    // The next multiple of `alignment` from `at`; the fill octets skipped are zeroed when writing.
    std::size_t PadAt(std::size_t at, std::size_t alignment) {
        const std::size_t aligned = AlignUp(at, alignment);
        if (aligned != at) {
            if (std::uint8_t *fill = Writable(at, aligned - at)) ZeroFill(fill, aligned - at);
        }
        return aligned;
    }
    std::size_t Align(std::size_t alignment) { return position_ = PadAt(position_, alignment); }
    // Refuses RPC_X_BAD_STUB_DATA unless `count` octets remain after `at`.
    void RequireOctets(std::size_t at, std::size_t count) const {
        if (at > size_ || count > size_ - at) RefuseBadData();
    }

    void StoreU8(std::size_t at, std::uint8_t value) {
        if (std::uint8_t *to = Writable(at, 1)) *to = value;
    }
    void StoreU16(std::size_t at, std::uint16_t value) { Store(at, value); }
    void StoreU32(std::size_t at, std::uint32_t value) { Store(at, value); }
    void StoreU64(std::size_t at, std::uint64_t value) { Store(at, value); }
    void StoreChars(std::size_t at, const char *chars, std::size_t count) {
        std::uint8_t *to = Writable(at, count);
        if (to == nullptr || count == 0) return;
        if (representation_.ebcdic) {
            CopyToEbcdic(to, chars, count);
        } else {
            std::memcpy(to, chars, count);
        }
    }

    std::uint8_t LoadU8(std::size_t at) const { return *Readable(at, 1); }
    std::uint16_t LoadU16(std::size_t at) const { return Load<std::uint16_t>(at); }
    std::uint32_t LoadU32(std::size_t at) const { return Load<std::uint32_t>(at); }
    std::uint64_t LoadU64(std::size_t at) const { return Load<std::uint64_t>(at); }
    void LoadChars(std::size_t at, char *chars, std::size_t count) const {
        const std::uint8_t *from = Readable(at, count);
        if (count == 0) return;
        if (representation_.ebcdic) {
            CopyFromEbcdic(chars, from, count);
        } else {
            std::memcpy(chars, from, count);
        }
    }

    // Allocates one decoded object and records it under `id`; refuses ERROR_OUTOFMEMORY.
    void *NewObject(std::uint32_t id, TypeTag type, std::size_t bytes, std::uint32_t count);
    void NoteOutSlot(void **slot);
    void KeepDecoded() noexcept { kept_ = true; }

private:
    NdrStream(Direction direction, FullPointerTable &table, Allocator *allocator, std::uint8_t *out,
              const std::uint8_t *in, std::size_t size, DataRepresentation representation)
        : direction_(direction), table_(&table), allocator_(allocator), out_(out), in_(in), size_(size),
          representation_(representation) {}
    [[noreturn]] static void RefuseBadData();
    [[noreturn]] static void RefuseShortBuffer();

    std::uint8_t *Writable(std::size_t at, std::size_t count) {
        if (direction_ != Direction::Encode) return nullptr;
        if (at > size_ || count > size_ - at) RefuseShortBuffer();
        return out_ + at;
    }
    const std::uint8_t *Readable(std::size_t at, std::size_t count) const {
        RequireOctets(at, count);
        return in_ + at;
    }

    // Fill before a value aligned to at most 8 octets takes fixed-size stores, not a memset call.
    static void ZeroFill(std::uint8_t *to, std::size_t count) {
        if (count >= 8) {
            std::memset(to, 0, count);
            return;
        }
        constexpr std::uint8_t kZeros[4] = {};
        if (count & 4) std::memcpy(to, kZeros, 4), to += 4;
        if (count & 2) std::memcpy(to, kZeros, 2), to += 2;
        if (count & 1) *to = 0;
    }
    template <class U>
    static U Ordered(U value, bool bigEndian) {
        if (bigEndian == (std::endian::native == std::endian::big)) return value;
        if constexpr (sizeof(U) == 2) {
            return __builtin_bswap16(value);
        } else if constexpr (sizeof(U) == 4) {
            return __builtin_bswap32(value);
        } else {
            return __builtin_bswap64(value);
        }
    }
    template <class U>
    void Store(std::size_t at, U value) {
        if (std::uint8_t *to = Writable(at, sizeof(U))) {
            value = Ordered(value, representation_.bigEndian);
            std::memcpy(to, &value, sizeof(U));
        }
    }
    template <class U>
    U Load(std::size_t at) const {
        U value;
        std::memcpy(&value, Readable(at, sizeof(U)), sizeof(U));
        return Ordered(value, representation_.bigEndian);
    }

    Direction direction_;
    FullPointerTable *table_;
    Allocator *allocator_;
    std::uint8_t *out_;
    const std::uint8_t *in_;
    std::size_t size_;
    std::size_t position_ = 0;
    DataRepresentation representation_;
    bool kept_ = false;
    std::vector<void **> outSlots_;
};

} // namespace dmi::wire
