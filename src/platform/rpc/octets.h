// Little helpers to write and read the integer fields of PDUs. Writers always produce
// little-endian; readers follow the byte order of the peer's data representation label and
// never read past the end (a short read sets failed() and yields zeros).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace dmi::rpc {

using Octets = std::vector<std::uint8_t>;

class OctetWriter {
public:
    explicit OctetWriter(Octets &out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { u8(v & 0xff); u8(v >> 8); }
    void u32(std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    void alignFrom(std::size_t origin, std::size_t to) {
        while ((out_.size() - origin) % to) out_.push_back(0);
    }
    std::size_t size() const { return out_.size(); }
    void patchU16(std::size_t at, std::uint16_t v) { out_[at] = v & 0xff; out_[at + 1] = v >> 8; }
    void patchU32(std::size_t at, std::uint32_t v) {
        patchU16(at, v & 0xffff);
        patchU16(at + 2, v >> 16);
    }

private:
    Octets &out_;
};

class OctetReader {
public:
    OctetReader(std::span<const std::uint8_t> in, bool littleEndian) : in_(in), little_(littleEndian) {}
    std::uint8_t u8() { return take(1) ? in_[pos_ - 1] : 0; }
    std::uint16_t u16() {
        if (!take(2)) return 0;
        const std::uint8_t *p = &in_[pos_ - 2];
        return little_ ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[1] | p[0] << 8);
    }
    std::uint32_t u32() {
        std::uint32_t a = u16(), b = u16();
        return little_ ? (a | b << 16) : (b | a << 16);
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!take(n)) return {};
        return in_.subspan(pos_ - n, n);
    }
    void skip(std::size_t n) { take(n); }
    void alignTo(std::size_t to) { skip((to - pos_ % to) % to); }
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return in_.size() - pos_; }
    bool failed() const { return failed_; }
    bool littleEndian() const { return little_; }

private:
    bool take(std::size_t n) {
        if (failed_ || n > in_.size() - pos_) {
            failed_ = true;
            return false;
        }
        pos_ += n;
        return true;
    }
    std::span<const std::uint8_t> in_;
    bool little_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

} // namespace dmi::rpc
