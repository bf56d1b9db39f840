/*
 * Builds the closure that the daemon logs through; it drops what is above the threshold and sends
 * the rest to syslog or stderr.
 */
#include "log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace dmi::epmapper {

using rpc::epm::LogLevel;

rpc::epm::LogSink makeLog(LogLevel threshold, bool toSyslog) {
    if (toSyslog) openlog("dmi-epmapper", LOG_PID, LOG_DAEMON);
    return [threshold, toSyslog](LogLevel level, const std::string &text) {
        // Larger values mean more detail, as the arrays below show: a threshold of warning (1)
        // drops info (2).
        if (level > threshold) return;
        static constexpr int kPriority[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
        static constexpr const char *kName[] = {"error", "warning", "info", "debug"};
        int index = static_cast<int>(level);
        if (toSyslog) {
            // The text is passed as an argument, so a percent sign in it is not read as a format.
            syslog(kPriority[index], "%s", text.c_str());
            return;
        }
        static std::mutex serialised;
        std::lock_guard lock(serialised);
        std::fprintf(stderr, "dmi-epmapper: %s: %s\n", kName[index], text.c_str());
    };
}

} // namespace dmi::epmapper
