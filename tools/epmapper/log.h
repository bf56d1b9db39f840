// The daemon's log: stderr in the foreground, syslog as a daemon, filtered by level.
#pragma once

#include "platform/epm/mapper_service.h"

namespace dmi::epmapper {

rpc::epm::LogSink makeLog(rpc::epm::LogLevel threshold, bool toSyslog);

} // namespace dmi::epmapper
