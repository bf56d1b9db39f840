#include "platform/rpc/clock.h"

namespace dmi::rpc {
namespace {

class SteadyClock final : public Clock {
public:
    constexpr SteadyClock() = default;
    time_point Now() const noexcept override { return std::chrono::steady_clock::now(); }
};

constinit const SteadyClock g_steady;
constinit std::atomic<const Clock *> g_current{&g_steady};

} // namespace

const Clock &Clock::Current() noexcept { return *g_current.load(std::memory_order_acquire); }
const Clock &Clock::Steady() noexcept { return g_steady; }
void Clock::Use(const Clock *clock) noexcept { g_current.store(clock ? clock : &g_steady, std::memory_order_release); }

// Rounded up, so that a wait which times out ends at or past the deadline, never just before.
int Deadline::pollTimeout() const {
    if (!at_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : int(left);
}

} // namespace dmi::rpc
