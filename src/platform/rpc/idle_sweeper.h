// The thread that closes pooled client connections once they have been idle for the idle
// lifetime (DMI_RPC_IDLE_CONNECTION_MS), so that a process which stops calling a server
// does not keep its connections, and the server its slots, until the next call. It starts
// with the first connection given back to a pool and sleeps while there is nothing to
// close; the library's unload stops it.
#pragma once

#include "platform/rpc/socket.h"

namespace dmi::rpc {

// A pooled connection will expire at `expiry`: the sweeper is awake by then.
void WakeIdleSweeperBy(Clock::time_point expiry);

} // namespace dmi::rpc
