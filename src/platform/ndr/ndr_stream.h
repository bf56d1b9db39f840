// One message being sized, encoded or decoded: its octets, the position (counted from the
// first octet of the stub data), the direction, the data representation and the call's
// FullPointerTable. Every load is checked against the octets received and every flat part
// stored against the buffer. A message decoded while it still arrives asks its
// MessageSource for more octets when a load would pass those received so far; the stream
// itself does no I/O.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/ndr/allocator.h"
#include "platform/ndr/data_representation.h"
#include "platform/ndr/full_pointer_table.h"

namespace dmi::ndr {

enum class Direction { Bound, Size, Encode, Decode };

// The passes of an encoding: Bound counts an upper bound of the length with no ids, Size the
// exact length, Write the octets in our own data representation (little-endian ASCII, all
// we send), WriteOther in another one (the big-endian or EBCDIC messages of the tests).
enum class Pass { Bound, Size, Write, WriteOther };
constexpr bool Writes(Pass pass) { return pass == Pass::Write || pass == Pass::WriteOther; }

constexpr std::size_t AlignUp(std::size_t at, std::size_t alignment) {
    return (at + alignment - 1) & ~(alignment - 1);
}

template <class U>
U ByteOrdered(U value, bool bigEndian) {
    if (bigEndian == (std::endian::native == std::endian::big)) return value;
    if constexpr (sizeof(U) == 1) {
        return value;
    } else if constexpr (sizeof(U) == 2) {
        return __builtin_bswap16(value);
    } else if constexpr (sizeof(U) == 4) {
        return __builtin_bswap32(value);
    } else {
        return __builtin_bswap64(value);
    }
}

// What one encoding pass works on. Write stores into `out`, checking each flat part once
// against its `size` octets; Size and Write give referent ids from `table`; Bound gives none
// and may stop walking once past `limit`.
struct Encoder {
    std::uint8_t *out;
    std::size_t size;
    FullPointerTable *table;
    bool bigEndian;
    bool ebcdic;
    std::size_t limit;

    // Stores into a flat part already checked to fit. The store is typed as the integer it
    // is (at any alignment), not as octets, so that the compiler need not assume it changed
    // this encoder or the table and reload them after every store.
    // In the Write pass the representation is known to be ours, and nothing is converted.
    template <Pass P = Pass::WriteOther, class U>
    [[gnu::always_inline]] void Put(std::size_t at, U value) const {
        using Unaligned [[gnu::aligned(1)]] = U;
        if constexpr (P != Pass::Write) value = ByteOrdered(value, bigEndian);
        *reinterpret_cast<Unaligned *>(out + at) = value;
    }
    // Zeroes `count` octets from `at`, already checked to fit, with typed stores as Put.
    template <std::size_t count>
    [[gnu::always_inline]] void PutZeros(std::size_t at) const {
        for (std::size_t i = 0; i + 8 <= count; i += 8) Put<Pass::Write>(at + i, std::uint64_t{0});
        if constexpr (count % 8 >= 4) Put<Pass::Write>(at + count / 8 * 8, std::uint32_t{0});
        if constexpr (count % 4 >= 2) Put<Pass::Write>(at + count / 4 * 4, std::uint16_t{0});
        if constexpr (count % 2 == 1) Put<Pass::Write>(at + count - 1, std::uint8_t{0});
    }
    template <Pass P = Pass::WriteOther>
    void PutChars(std::size_t at, const char *chars, std::size_t count) const {
        if (P != Pass::Write && ebcdic) {
            CopyToEbcdic(out + at, chars, count);
        } else if (count <= 16) {
            CopyShort(out + at, chars, count);
        } else {
            std::memcpy(out + at, chars, count);
        }
    }
    // Most strings of a message are short: copied inline, as two overlapping loads and
    // stores that read and write only the `count` octets.
    [[gnu::always_inline]] static void CopyShort(std::uint8_t *to, const char *from, std::size_t count) {
        const auto both = [&]<class U>(U) {
            U head, tail;
            std::memcpy(&head, from, sizeof head);
            std::memcpy(&tail, from + count - sizeof tail, sizeof tail);
            std::memcpy(to, &head, sizeof head);
            std::memcpy(to + count - sizeof tail, &tail, sizeof tail);
        };
        if (count >= 8) {
            both(std::uint64_t{});
        } else if (count >= 4) {
            both(std::uint32_t{});
        } else if (count >= 2) {
            both(std::uint16_t{});
        } else if (count == 1) {
            to[0] = static_cast<std::uint8_t>(from[0]);
        }
    }
    // Octets as they are, whatever the character set.
    void PutOctets(std::size_t at, const std::uint8_t *octets, std::size_t count) const {
        if (count != 0) std::memcpy(out + at, octets, count);
    }
    // Refuses RPC_X_BYTE_COUNT_TOO_SMALL unless `count` octets fit from `at`.
    [[gnu::always_inline]] void RequireRoom(std::size_t at, std::size_t count) const {
        if (at > size || count > size - at) RefuseShortBuffer();
    }
    // The fill octets before an aligned position (fewer than 8).
    [[gnu::always_inline]] void ZeroFill(std::size_t from, std::size_t to) const {
        if (from == to) return;
        RequireRoom(from, to - from);
        const std::size_t count = to - from;
        if (count & 1) Put<Pass::Write>(from, std::uint8_t{0}), ++from;
        if (count & 2) Put<Pass::Write>(from, std::uint16_t{0}), from += 2;
        if (count & 4) Put<Pass::Write>(from, std::uint32_t{0});
    }
    [[noreturn]] static void RefuseShortBuffer();
};

// The rest of a message that is decoded while it arrives.
class MessageSource {
public:
    // Waits until the message's octets up to `end` are in, or the message is whole, or it
    // failed (RpcException), and returns all octets received so far: they may have moved.
    virtual std::span<const std::uint8_t> Pull(std::size_t end) = 0;

protected:
    ~MessageSource() = default;
};

class NdrStream {
public:
    // Counts at least the octets of a message, without writing any or giving ids (an object
    // reached twice is counted twice), stopping soon after `limit`.
    static NdrStream Bounding(std::size_t limit) {
        return NdrStream(Direction::Bound, nullptr, nullptr, nullptr, nullptr, 0, kLittleEndianAscii, limit);
    }
    // Counts the octets of a message exactly, giving ids from `table`, without writing any.
    static NdrStream Sizing(FullPointerTable &table) {
        return NdrStream(Direction::Size, &table, nullptr, nullptr, nullptr, 0, kLittleEndianAscii);
    }
    // Writes into `octets`; a store past its end refuses with RPC_X_BYTE_COUNT_TOO_SMALL.
    static NdrStream Encoding(std::span<std::uint8_t> octets, FullPointerTable &table,
                              DataRepresentation representation = kLittleEndianAscii);
    // Reads a received message; every decoded object comes from `allocator`. With `rest`, the
    // octets are those received so far, `expected` the length the sender announced (a hint).
    static NdrStream Decoding(std::span<const std::uint8_t> octets, DataRepresentation representation,
                              FullPointerTable &table, Allocator &allocator, MessageSource *rest = nullptr,
                              std::size_t expected = 0);

    NdrStream(const NdrStream &) = delete;
    NdrStream &operator=(const NdrStream &) = delete;
    // A decode that did not reach KeepDecoded failed: its objects go back to the allocator and
    // the out slots it filled are nulled, so the caller has nothing to free.
    ~NdrStream();

    Direction direction() const noexcept { return direction_; }
    std::size_t position() const noexcept { return position_; }
    std::size_t size() const noexcept { return size_; }
    DataRepresentation representation() const noexcept { return representation_; }
    FullPointerTable &table() noexcept { return *table_; }
    Allocator &allocator() noexcept { return *allocator_; }

    void SetPosition(std::size_t at) noexcept { position_ = at; }
    std::size_t Align(std::size_t alignment) noexcept { return position_ = AlignUp(position_, alignment); }
    Encoder encoder() const noexcept {
        return Encoder{out_, size_, table_, representation_.bigEndian, representation_.ebcdic, limit_};
    }
    // Refuses RPC_X_BAD_STUB_DATA unless `count` octets remain after `at` (once they arrived).
    [[gnu::always_inline]] void RequireOctets(std::size_t at, std::size_t count) const {
        if (at > size_ || count > size_ - at) AwaitOctets(at, count);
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

    void LoadOctets(std::size_t at, std::uint8_t *octets, std::size_t count) const {
        const std::uint8_t *from = Readable(at, count);
        if (count != 0) std::memcpy(octets, from, count);
    }

    // Allocates one decoded object and records it under `id`; refuses ERROR_OUTOFMEMORY.
    void *NewObject(std::uint32_t id, TypeTag type, std::size_t bytes, std::uint32_t count);
    // Allocates zeroed memory for a decoded object that no id names (the referent of a unique
    // pointer, an array in place), released as the others are when the decode fails.
    void *NewUnnamed(std::size_t bytes);
    void NoteOutSlot(void **slot);
    void KeepDecoded() noexcept { kept_ = true; }

private:
    NdrStream(Direction direction, FullPointerTable *table, Allocator *allocator, std::uint8_t *out,
              const std::uint8_t *in, std::size_t size, DataRepresentation representation, std::size_t limit = 0,
              MessageSource *rest = nullptr)
        : direction_(direction), table_(table), allocator_(allocator), out_(out), in_(in), size_(size), rest_(rest),
          limit_(limit), representation_(representation) {}
    [[noreturn]] static void RefuseBadData();
    // Pulls the rest of the message until `count` octets after `at` are in; refuses if they never come.
    [[gnu::cold]] void AwaitOctets(std::size_t at, std::size_t count) const;
    [[gnu::always_inline]] const std::uint8_t *Readable(std::size_t at, std::size_t count) const {
        RequireOctets(at, count);
        return in_ + at;
    }

    template <class U>
    [[gnu::always_inline]] U Load(std::size_t at) const {
        U value;
        std::memcpy(&value, Readable(at, sizeof(U)), sizeof(U));
        return ByteOrdered(value, representation_.bigEndian);
    }

    Direction direction_;
    FullPointerTable *table_;
    Allocator *allocator_;
    std::uint8_t *out_;
    // What has arrived of a message decoded while it arrives grows (and may move) at each pull.
    mutable const std::uint8_t *in_;
    mutable std::size_t size_;
    MessageSource *rest_;
    std::size_t position_ = 0;
    std::size_t limit_;
    DataRepresentation representation_;
    bool kept_ = false;
    std::vector<void **> outSlots_;
};

} // namespace dmi::ndr
