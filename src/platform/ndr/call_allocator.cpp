#include "platform/ndr/call_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace dmi::ndr {
namespace {
constexpr std::size_t kAlignment = alignof(std::max_align_t);
constexpr std::size_t RoundUp(std::size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }
} // namespace

void *CallAllocator::Allocate(std::size_t size) noexcept {
    const std::size_t rounded = RoundUp(size == 0 ? 1 : size);
    if (rounded < size) return nullptr;
    if (rounded > left_ && !Grow(rounded)) return nullptr;
    void *object = next_;
    next_ += rounded;
    left_ -= rounded;
    return object;
}

bool CallAllocator::Grow(std::size_t atLeast) noexcept {
    const std::size_t doubled = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
    const std::size_t size = std::max(doubled, atLeast);
    try {
        blocks_.reserve(blocks_.size() + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    auto *memory = static_cast<unsigned char *>(std::malloc(size));
    if (memory == nullptr) return false;
    blocks_.push_back(Block{memory, size});
    next_ = memory;
    left_ = size;
    reserved_ += size;
    return true;
}

void CallAllocator::ReleaseAll() noexcept {
    for (const Block &block : blocks_) std::free(block.memory);
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    reserved_ = 0;
}

} // namespace dmi::ndr
