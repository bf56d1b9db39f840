#include "platform/rpc/counters.h"

namespace dmi::rpc {

Counters &GlobalCounters() noexcept {
    static Counters counters;
    return counters;
}

CounterSnapshot ReadCounters() noexcept {
    Counters &c = GlobalCounters();
    auto r = [](const std::atomic<std::uint64_t> &a) { return a.load(std::memory_order_relaxed); };
    return {r(c.callsSent), r(c.callsReceived), r(c.pdusSent), r(c.pdusReceived),
            r(c.faultsSent), r(c.faultsReceived), r(c.bindsRejected), r(c.connectionsRejected),
            r(c.connectionsClosedForErrors), r(c.bytesSent), r(c.bytesReceived)};
}

} // namespace dmi::rpc
