// Process-wide counters of the runtime, readable at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace dmi::rpc {

struct CounterSnapshot {
    std::uint64_t callsSent = 0;
    std::uint64_t callsReceived = 0;
    std::uint64_t pdusSent = 0;
    std::uint64_t pdusReceived = 0;
    std::uint64_t faultsSent = 0;
    std::uint64_t faultsReceived = 0;
    std::uint64_t bindsRejected = 0;       // binds and contexts this server refused
    std::uint64_t connectionsRejected = 0; // accepted and closed at once: over the limit
    std::uint64_t connectionsClosedForErrors = 0; // malformed PDUs, limits, stalls
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
};

struct Counters {
    std::atomic<std::uint64_t> callsSent{0}, callsReceived{0}, pdusSent{0}, pdusReceived{0},
        faultsSent{0}, faultsReceived{0}, bindsRejected{0}, connectionsRejected{0},
        connectionsClosedForErrors{0}, bytesSent{0}, bytesReceived{0};

    static void Add(std::atomic<std::uint64_t> &c, std::uint64_t n = 1) noexcept {
        c.fetch_add(n, std::memory_order_relaxed);
    }
};

Counters &GlobalCounters() noexcept;
CounterSnapshot ReadCounters() noexcept;

} // namespace dmi::rpc
