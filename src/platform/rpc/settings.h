// Settings of the runtime: read once from the environment (names and defaults in
// docs/rpc-runtime.md), changeable at run time with SetSettings. A call or a connection
// uses the values current when it starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/security.h"

namespace dmi::rpc {

using Millis = std::chrono::milliseconds;

struct Settings {
    // Client.
    Millis connectTimeout{5000};
    Millis callTimeout{60000};           // 0: wait for ever
    Millis idleConnectionLifetime{60000}; // pooled client connections older than this are closed
    // Both sides: the fragment size proposed and accepted, and the largest reassembled
    // request (server) or reply (client).
    std::uint16_t maxFragment = 5840;
    std::size_t maxMessage = 16u << 20;
    // Server.
    std::size_t maxConnections = 1024;
    Millis serverIdleTimeout{120000}; // a connection with no call and no traffic is closed
    std::size_t callQueue = 64;        // calls waiting for a call thread; beyond, fault 1723
    std::string localDirectory;        // where ncalrpc endpoints live
    // In a folder other users may write, a client connects only to a server run by root or
    // by its own user, so that nobody can take a daemon's socket name while it is stopped.
    // A server that delivers to its users' sockets (the provider) allows any user.
    bool localServersOfAnyUser = false;
    std::string tcpListen = "*";       // "*" all interfaces, "loopback", or one address
    // Authentication. Client: what every binding made from a string binding asks for, and
    // the server principal it names (empty: derived from the binding's node). Server: the
    // acceptor's keytab (empty: GSS-API's own) and the lowest level a caller must use.
    AuthnType authn = AuthnType::None;
    AuthnLevel authnLevel = AuthnLevel::Integrity;
    std::string serverPrincipal;
    std::string keytab;
    AuthnLevel authnRequired = AuthnLevel::None;
    // A value of the authentication variables that means nothing: what was wrong, and the
    // status with which bindings (RPC_S_UNKNOWN_AUTHN_TYPE, RPC_S_UNKNOWN_AUTHN_LEVEL) and
    // servers refuse to start rather than run with less protection than was asked.
    std::string authnProblem;
    RpcStatus authnProblemStatus = RPC_S_OK;
};

inline constexpr std::uint16_t kSmallestFragment = 64;

// A copy of the current settings.
Settings CurrentSettings();
// The current settings as this thread last saw them, refreshed after every SetSettings:
// for the way of a call, which must not contend on a lock.
const Settings &ThreadSettings();
// Replaces them; out-of-range values are clamped (fragment sizes to kSmallestFragment..65535).
void SetSettings(const Settings &settings);
// Re-reads the environment, as at start.
Settings SettingsFromEnvironment();

// The folder an installed system's daemons and its users' programs share.
inline constexpr const char *kSystemLocalDirectory = "/run/dmi-rpc";
// The local directory when DMI_RPC_LOCAL_DIR names none: `systemDirectory` when it is a
// folder this process may make sockets in, else a folder of this user's own.
std::string DefaultLocalDirectory(const std::string &systemDirectory = kSystemLocalDirectory);
// The local directory of a daemon: `named` when given, else the runtime's. A daemon run as
// root makes the system folder first (sticky and writable by all, as /tmp), so that it is the
// one every process on the host defaults to.
std::string DaemonLocalDirectory(const std::string &named, const std::string &systemDirectory = kSystemLocalDirectory);

} // namespace dmi::rpc
