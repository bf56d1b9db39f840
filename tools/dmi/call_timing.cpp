#include "call_timing.h"

#include <utility>

#include "platform/rpc/settings.h"

namespace dmi::cli {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

thread_local std::optional<Clock::time_point> g_callStarted; // each node of several has a thread

std::string Ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

} // namespace

void MarkCallStart() { g_callStarted = Clock::now(); }

std::optional<std::string> ExplainByDuration(const std::string &call, DmiErrorStatus status) {
    std::optional<Clock::time_point> started = std::exchange(g_callStarted, std::nullopt);
    // These stay in this process; a mark left by an earlier call is not theirs.
    for (const char *local : {"DmiStartDeliverIndications", "DmiStopDeliverIndications",
                              "DmiGetSubscriptionAddress", "DmiListTransportTypes"})
        if (call == local) return std::nullopt;
    if (!started) return std::nullopt;
    return ExplainByDuration(status, std::chrono::duration_cast<milliseconds>(Clock::now() - *started));
}

std::optional<std::string> ExplainByDuration(DmiErrorStatus status, milliseconds took) {
    if (status != DMIERR_RPC_OTHER_FAILURE) return std::nullopt;
    // --timeout sets it in the environment, where the library reads it too.
    milliseconds limit = rpc::SettingsFromEnvironment().callTimeout;
    // The call's own deadline starts after the mark, so a call that timed out always
    // measures at least the limit here.
    if (limit.count() > 0 && took >= limit)
        return "no reply within the call timeout of " + Ms(limit) +
               " (--timeout, DMI_RPC_CALL_TIMEOUT_MS): the provider may still have carried the call out, "
               "so check before repeating a change";
    std::string before = limit.count() > 0 ? ", before its timeout of " + Ms(limit) : " (no call timeout is set)";
    return "not a timeout: the call failed after " + Ms(took) + before +
           "; the connection was lost before the request went out (safe to repeat), or the provider's RPC "
           "runtime refused the call";
}

} // namespace dmi::cli
