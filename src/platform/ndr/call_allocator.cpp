#include "platform/ndr/call_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>

namespace dmi::ndr {
namespace {
constexpr std::size_t kAlignment = alignof(std::max_align_t);
constexpr std::size_t RoundUp(std::size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }

// Blocks of the largest size that calls gave back, for the next calls: a server answering
// large calls again and again would otherwise grow the heap by the whole of each call's
// records and give it back to the kernel at the end, faulting in every page anew (a 15 MB
// reply's records took 18,000 page faults a call). At most 16 MiB are kept.
class BlockPool {
public:
    unsigned char *Take() noexcept {
        std::lock_guard lock(mutex_);
        return count_ > 0 ? blocks_[--count_] : nullptr;
    }
    // Keeps what it has room for and frees the rest.
    void Give(unsigned char **blocks, std::size_t count) noexcept {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            if (count_ < kBlocks) {
                blocks_[count_++] = blocks[i];
            } else {
                std::free(blocks[i]);
            }
        }
    }

private:
    static constexpr std::size_t kBlocks = 256;
    std::mutex mutex_;
    unsigned char *blocks_[kBlocks] = {};
    std::size_t count_ = 0;
};

// Under AddressSanitizer every block goes back to malloc, so that a use of a finished call's
// record is reported instead of reading the next call's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolBlocks = false;
#else
constexpr bool kPoolBlocks = true;
#endif

BlockPool &LargestBlocks() {
    static BlockPool *pool = new BlockPool; // never destroyed: calls may end during exit
    return *pool;
}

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
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 8 : 2 * blocks_.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    unsigned char *memory = kPoolBlocks && size == kLargestBlock ? LargestBlocks().Take() : nullptr;
    if (memory == nullptr) memory = static_cast<unsigned char *>(std::malloc(size));
    if (memory == nullptr) return false;
    blocks_.push_back(Block{memory, size});
    next_ = memory;
    left_ = size;
    reserved_ += size;
    return true;
}

void CallAllocator::ReleaseAll() noexcept {
    unsigned char *largest[64];
    std::size_t kept = 0;
    for (const Block &block : blocks_) {
        if (!kPoolBlocks || block.size != kLargestBlock) {
            std::free(block.memory);
            continue;
        }
        largest[kept++] = block.memory;
        if (kept == std::size(largest)) {
            LargestBlocks().Give(largest, kept);
            kept = 0;
        }
    }
    if (kept > 0) LargestBlocks().Give(largest, kept);
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    reserved_ = 0;
}

} // namespace dmi::ndr
