/*
 * Passes requests on to malloc and free, after asking two process-wide atomic switches whether
 * this one must fail instead.
 */
#include "platform/allocation.h"

#include <atomic>
#include <cstdlib>

namespace dmi::platform {
namespace {
std::atomic<int> failCountdown{-1};
std::atomic<bool> failAll{false};

// Set to 2, the countdown lets two calls pass and fails the third, leaving -1, which is off.
bool ShouldFail() noexcept {
    if (failAll.load(std::memory_order_relaxed)) return true;
    int current = failCountdown.load(std::memory_order_relaxed);
    while (current >= 0) {
        if (failCountdown.compare_exchange_weak(current, current - 1)) return current == 0;
    }
    return false;
}
} // namespace

void *Allocate(std::size_t size) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void Release(void *memory) noexcept { std::free(memory); }

void FailAllocationAfter(int countdown) noexcept { failCountdown.store(countdown); }

void FailAllAllocations(bool on) noexcept { failAll.store(on); }

} // namespace dmi::platform
