// Steady time for every timeout of the runtime: call and connect timeouts, the server's bind,
// fragment and idle deadlines, the idle sweeps of pooled connections, the pause after running
// out of descriptors. Code reads it through Clock::now(), which asks the clock in place: the
// system's steady clock, or a ManualClock a test puts there to move time without sleeping.
// Waits themselves (poll, epoll, condition variables) still pass in real time.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace dmi::rpc {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;

    virtual ~Clock() = default;
    virtual time_point Now() const noexcept = 0;

    // The clock in place now.
    static time_point now() noexcept { return Current().Now(); }
    static const Clock &Current() noexcept;
    static const Clock &Steady() noexcept;
    // Puts `clock` in place of the steady clock (null: the steady clock again). The caller
    // keeps it alive while it is in place.
    static void Use(const Clock *clock) noexcept;
};

// Time that moves only when told.
class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point(std::chrono::hours(1))) : now_(start.time_since_epoch().count()) {}
    time_point Now() const noexcept override { return time_point(duration(now_.load())); }
    void Advance(duration d) noexcept { now_.fetch_add(d.count()); }

private:
    std::atomic<rep> now_;
};

// A point in time after which an operation gives up; none means wait for ever.
class Deadline {
public:
    Deadline() = default;
    static Deadline After(std::chrono::milliseconds d) {
        return After(d, d.count() > 0 ? Clock::now() : Clock::time_point{});
    }
    // `d` after `now`, for a caller that has just read the clock.
    static Deadline After(std::chrono::milliseconds d, Clock::time_point now) {
        Deadline r;
        if (d.count() > 0) r.at_ = now + d;
        return r;
    }
    static Deadline Never() { return {}; }
    // The earlier of the two.
    Deadline Min(Deadline other) const {
        if (!at_) return other;
        if (!other.at_) return *this;
        return *at_ < *other.at_ ? *this : other;
    }
    bool passedAt(Clock::time_point now) const noexcept { return at_ && now >= *at_; }
    bool expired() const { return at_ && Clock::now() >= *at_; }
    // A poll timeout in milliseconds: -1 for ever, 0 when expired.
    int pollTimeout() const;

private:
    std::optional<Clock::time_point> at_;
};

} // namespace dmi::rpc
