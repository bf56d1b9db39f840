// Whether something listens at an address: the browser's own look at a host, which tells
// apart what the runtime reports as one "server unavailable".
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace dmi::cli {

struct NameLookup {
    std::vector<std::string> addresses; // numeric, in the order the resolver gave them
    std::string error;                  // the resolver's reason when there are none
};

// The host's addresses for TCP; an empty host is this host, as the runtime takes it.
NameLookup ResolveHost(const std::string &host);

struct ConnectAttempt {
    enum Outcome { Connected, Refused, Denied, NoAnswer, Unreachable } outcome = Unreachable;
    std::string address;              // what was tried: a numeric address or a socket's path
    std::string reason;               // the system's words for a failure
    std::chrono::milliseconds waited{0}; // how long an attempt without answer was given
    // "connection refused", "no answer within 5000 ms", ...
    std::string Describe() const;
};

ConnectAttempt TryTcp(const std::string &address, const std::string &port, std::chrono::milliseconds timeout);
ConnectAttempt TryLocal(const std::string &path);

} // namespace dmi::cli
