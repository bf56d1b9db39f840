// The few NDR primitives the endpoint-mapper messages need: little-endian integers at their
// natural alignment (counted from the start of the stub), UUIDs and octet runs. The reader
// never reads past its input and reports the first failure once; the writer writes zero fill.
#pragma once

#include "platform/epm/uuid.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dmi::rpc::epm {

class NdrReader {
public:
    explicit NdrReader(std::span<const std::uint8_t> stub) noexcept : stub_(stub) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    Uuid uuid();
    std::span<const std::uint8_t> octets(std::size_t count);
    void align(std::size_t boundary);

    // Marks the input as bad; every later read yields zeros.
    void fail() noexcept { ok_ = false; }
    bool ok() const noexcept { return ok_; }
    std::size_t remaining() const noexcept { return ok_ ? stub_.size() - at_ : 0; }
    // True when the whole stub was read and nothing failed.
    bool done() const noexcept { return ok_ && at_ == stub_.size(); }

private:
    const std::uint8_t *take(std::size_t count, std::size_t alignment);

    std::span<const std::uint8_t> stub_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

class NdrWriter {
public:
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void uuid(const Uuid &value);
    void octets(std::span<const std::uint8_t> data);
    void align(std::size_t boundary);

    std::vector<std::uint8_t> take() { return std::move(out_); }
    std::size_t size() const noexcept { return out_.size(); }

private:
    std::vector<std::uint8_t> out_;
};

} // namespace dmi::rpc::epm
