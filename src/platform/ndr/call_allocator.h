// Objects of one server call: carved from a few malloc'd blocks, all released in one sweep
// when the allocator is destroyed or ReleaseAll runs.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/ndr/allocator.h"

namespace dmi::ndr {

class CallAllocator final : public Allocator {
public:
    CallAllocator() = default;
    CallAllocator(const CallAllocator &) = delete;
    CallAllocator &operator=(const CallAllocator &) = delete;
    ~CallAllocator() override { ReleaseAll(); }

    void *Allocate(std::size_t size) noexcept override;
    // Single objects are not given back; the sweep takes them all.
    void Release(void *) noexcept override {}
    void ReleaseAll() noexcept;

    std::size_t BytesReserved() const noexcept { return reserved_; }

private:
    struct Block {
        unsigned char *memory;
        std::size_t size;
    };
    static constexpr std::size_t kFirstBlock = 1024;
    static constexpr std::size_t kLargestBlock = 64 * 1024;

    bool Grow(std::size_t atLeast) noexcept;

    std::vector<Block> blocks_;
    unsigned char *next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t reserved_ = 0;
};

} // namespace dmi::ndr
