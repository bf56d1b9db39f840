// Process-wide counters of the runtime, readable at any time. Each thread counts in a block
// of its own, which readers sum, so that counting writes no line another thread writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dmi::rpc {

// Those every call counts come first, so that they share one cache line.
enum class Counter : std::size_t {
    CallsSent,
    CallsReceived,
    PdusSent,
    PdusReceived,
    BytesSent,
    BytesReceived,
    FaultsSent,
    FaultsReceived,
    BindsRejected,              // binds and contexts this server refused
    ConnectionsRejected,        // accepted and closed at once: over the limit
    ConnectionsClosedForErrors, // malformed PDUs, limits, stalls
    AcceptsFailed,              // out of descriptors or memory: the listener paused
    SecurityRejections,         // fragments whose protection failed, and failed authentications
    Count_
};

struct CounterSnapshot {
    std::uint64_t callsSent = 0;
    std::uint64_t callsReceived = 0;
    std::uint64_t pdusSent = 0;
    std::uint64_t pdusReceived = 0;
    std::uint64_t faultsSent = 0;
    std::uint64_t faultsReceived = 0;
    std::uint64_t bindsRejected = 0;
    std::uint64_t connectionsRejected = 0;
    std::uint64_t connectionsClosedForErrors = 0;
    std::uint64_t acceptsFailed = 0;
    std::uint64_t securityRejections = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
};

void Count(Counter c, std::uint64_t n = 1) noexcept;
CounterSnapshot ReadCounters() noexcept;

} // namespace dmi::rpc
