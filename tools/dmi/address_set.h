// A set of addresses that the walk over a reply inserts into once per pointer: one bit per
// octet of address space, in 64 KiB stretches, so that a reply's objects, which lie close
// together, cost a bit each and no allocation of their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace dmi::cli {

class AddressSet {
public:
    // True when `address` was not in the set.
    bool Insert(const void *address) {
        const auto value = reinterpret_cast<std::uintptr_t>(address);
        const std::uintptr_t stretch = value >> kStretchShift;
        if (stretch != lastStretch_ || last_ == nullptr) {
            std::unique_ptr<Bits> &bits = stretches_[stretch];
            if (!bits) bits = std::make_unique<Bits>(); // zeroed
            last_ = bits.get();
            lastStretch_ = stretch;
        }
        const std::uintptr_t offset = value & ((std::uintptr_t{1} << kStretchShift) - 1);
        std::uint64_t &word = (*last_)[offset / 64];
        const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    }

private:
    static constexpr unsigned kStretchShift = 16;
    using Bits = std::array<std::uint64_t, (std::size_t{1} << kStretchShift) / 64>;
    std::unordered_map<std::uintptr_t, std::unique_ptr<Bits>> stretches_;
    std::uintptr_t lastStretch_ = 0;
    Bits *last_ = nullptr;
};

} // namespace dmi::cli
