// dmi-provider's settings, from its command line or the environment (DMI_PROVIDER_*); the
// list with defaults is in docs/provider.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "provider/delivery_pool.h"
#include "platform/rpc/security.h"
#include "platform/rpc/server.h"
#include "provider/log.h"
#include "provider/registrations.h"
#include "provider/startup.h"

namespace dmi::provider {

enum class MapperUse { kAuto, kRequire, kOff };

struct Options {
    std::string tcpPort = "0";           // "0": chosen by the system; "none": no TCP
    std::string tcpListen;               // "*", "loopback" or one address; empty: the runtime's
    std::string localDirectory;          // empty: the runtime's
    std::string socketName = "dmi-provider"; // "none": no local socket
    MapperUse endpointMapper = MapperUse::kAuto;
    ProviderSettings database;
    std::chrono::seconds registrationIdle{std::chrono::hours(2)};
    std::size_t maxRegistrations = 262144;
    std::size_t maxRegistrationsPerPeer = kRegistrationsPerPeer;
    unsigned maxCalls = rpc::DefaultCallThreads();
    std::chrono::milliseconds deliveryTimeout{10000};
    std::size_t deliveryQueue = 256;
    std::size_t deliveryThreads = kDeliveryThreads;
    LogLevel logLevel = LogLevel::kInfo;
    std::string portFile;                // receives the TCP port once serving
    std::string policyFile;              // empty: the default policy
    bool open = false;                   // everyone may do everything
    std::string keytab;                  // the service keys; empty: DMI_RPC_KEYTAB, KRB5_KTNAME, the system's
    // The lowest protection of a TCP caller's calls; callers on the local socket are known
    // by their uid and need none.
    rpc::AuthnLevel authnRequired = rpc::AuthnLevel::None;
};

// Nothing, after printing the reason or the help, when the provider should not start;
// `exitCode` then says how to exit.
std::optional<Options> ParseOptions(int argc, char **argv, int &exitCode);

} // namespace dmi::provider
