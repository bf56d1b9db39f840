// The exporter's command line, in the style of Prometheus's own exporters.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace dmi::exporter {

// The default port, from the ecosystem's range of exporter ports (docs/exporter.md says why).
constexpr int kDefaultPort = 9736;

struct Options {
    std::string configFile = "/etc/dmi-exporter/dmi-exporter.yml";
    std::string listen = ":" + std::to_string(kDefaultPort);
    std::string portFile;
    unsigned threads = 16;
    unsigned timeoutMs = 0; // 0: the library's own
    unsigned idleSeconds = 600;
    unsigned maxTargets = 10000;
    unsigned lifetimeSeconds = 3600;
    unsigned checkSeconds = 30;
    bool indications = true;
};

// The options, or the exit status when there is nothing to run (help, or a usage error
// already told on stderr).
std::optional<Options> ParseOptions(int argc, char **argv, int &exitStatus);

} // namespace dmi::exporter
