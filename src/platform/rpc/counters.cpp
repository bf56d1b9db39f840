#include "platform/rpc/counters.h"

#include <atomic>

namespace dmi::rpc {
namespace {

constexpr std::size_t kStripes = 64;
constexpr std::size_t kFields = std::size_t(Counter::Count_);

struct alignas(64) Stripe {
    std::atomic<std::uint64_t> values[kFields]{};
};

Stripe g_stripes[kStripes];

// Dealt out in turn rather than hashed, so that threads share a stripe only beyond kStripes.
std::atomic<std::size_t> g_nextStripe{0};

Stripe &Mine() noexcept {
    static thread_local std::size_t index = g_nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return g_stripes[index];
}

} // namespace

void Count(Counter c, std::uint64_t n) noexcept {
    Mine().values[std::size_t(c)].fetch_add(n, std::memory_order_relaxed);
}

CounterSnapshot ReadCounters() noexcept {
    std::uint64_t sum[kFields] = {};
    for (Stripe &s : g_stripes)
        for (std::size_t f = 0; f < kFields; ++f) sum[f] += s.values[f].load(std::memory_order_relaxed);
    return {sum[0], sum[1], sum[2], sum[3], sum[4], sum[5], sum[6], sum[7], sum[8], sum[9], sum[10]};
}

} // namespace dmi::rpc
