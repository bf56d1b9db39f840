// The daemon's settings, from its command line; defaults in docs/endpoint-mapper.md.
#pragma once

#include "platform/epm/mapper_service.h"

#include <cstdint>
#include <optional>
#include <string>

namespace dmi::epmapper {

struct Options {
    std::string tcpPort = "135";     // "0": the system chooses (see portFile); "none": no TCP
    std::string tcpListen;           // "*", "loopback" or one address; empty: the runtime's
    std::string localDirectory;      // empty: the runtime's local directory
    std::string socketName = "epmapper";
    bool daemon = false;
    std::string pidFile;
    std::string portFile;            // receives the TCP port once listening
    rpc::epm::LogLevel logLevel = rpc::epm::LogLevel::Info;
    rpc::epm::MapLimits limits;
    rpc::epm::ProcessWatch::Mode watchMode = rpc::epm::ProcessWatch::Mode::Pidfd;
};

// Nothing, after printing the reason or the help text, when the daemon should not start;
// `exitCode` then tells how to exit.
std::optional<Options> parseOptions(int argc, char **argv, int &exitCode);

} // namespace dmi::epmapper
