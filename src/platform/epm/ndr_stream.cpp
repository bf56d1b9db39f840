/*
 * Reads and writes little-endian stub data, aligning each value relative to the start of the stub.
 * Reader methods go through take, whose first failure clears ok_ for good; later reads then yield
 * zeros or empty spans, so a decoder may read a whole record and check once at the end.
 */
#include "platform/epm/ndr_stream.h"

#include <cstring>

namespace dmi::rpc::epm {

const std::uint8_t *NdrReader::take(std::size_t count, std::size_t alignment) {
    align(alignment);
    // Compared by subtraction, since at_ never passes the end, whereas at_ + count could overflow
    // for a huge count from the wire.
    if (!ok_ || stub_.size() - at_ < count) {
        ok_ = false;
        return nullptr;
    }
    const std::uint8_t *p = stub_.data() + at_;
    at_ += count;
    return p;
}

void NdrReader::align(std::size_t boundary) {
    // Rounds up, for a boundary that is a power of two: position 5 with boundary 4 gives (5 + 3) &
    // ~3 = 8, and 8 stays 8.
    std::size_t padded = (at_ + boundary - 1) & ~(boundary - 1);
    if (!ok_ || padded > stub_.size()) {
        ok_ = false;
        return;
    }
    at_ = padded;
}

std::uint8_t NdrReader::u8() {
    const std::uint8_t *p = take(1, 1);
    return p ? p[0] : 0;
}

std::uint16_t NdrReader::u16() {
    const std::uint8_t *p = take(2, 2);
    return p ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : 0;
}

std::uint32_t NdrReader::u32() {
    const std::uint8_t *p = take(4, 4);
    return p ? static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24
             : 0;
}

Uuid NdrReader::uuid() {
    Uuid value;
    if (const std::uint8_t *p = take(16, 4)) std::memcpy(value.octets.data(), p, 16);
    return value;
}

// The span points into the stub and is valid only while that is.
std::span<const std::uint8_t> NdrReader::octets(std::size_t count) {
    const std::uint8_t *p = take(count, 1);
    return p ? std::span<const std::uint8_t>(p, count) : std::span<const std::uint8_t>();
}

void NdrWriter::align(std::size_t boundary) {
    out_.resize((out_.size() + boundary - 1) & ~(boundary - 1), 0);
}

void NdrWriter::u16(std::uint16_t value) {
    align(2);
    out_.push_back(static_cast<std::uint8_t>(value));
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void NdrWriter::u32(std::uint32_t value) {
    align(4);
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void NdrWriter::uuid(const Uuid &value) {
    align(4);
    out_.insert(out_.end(), value.octets.begin(), value.octets.end());
}

void NdrWriter::octets(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

} // namespace dmi::rpc::epm
