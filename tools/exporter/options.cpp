#include "options.h"

#include <CLI/CLI.hpp>

namespace dmi::exporter {

std::optional<Options> ParseOptions(int argc, char **argv, int &exitStatus) {
    Options o;
    CLI::App app{"dmi-exporter: DMI data and indications of DMI providers for Prometheus, one /probe per target"};
    bool noIndications = false;
    app.add_option("--config.file", o.configFile, "The modules, in YAML")->capture_default_str();
    app.add_option("--web.listen-address", o.listen, "Address to serve /probe and /metrics on: [host]:port")
        ->capture_default_str();
    app.add_option("--web.port-file", o.portFile, "Write the port listened on to this file once listening");
    app.add_option("--web.threads", o.threads, "Probes served at once")->check(CLI::Range(1u, 1024u))->capture_default_str();
    app.add_option("--dmi.timeout", o.timeoutMs, "Longest wait in milliseconds to connect and for each DMI call")
        ->check(CLI::Range(1u, 86400000u));
    app.add_option("--targets.idle", o.idleSeconds, "Seconds without a probe after which a target's registration "
                                                    "and subscription are given up")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--targets.max", o.maxTargets, "Targets held at most")->check(CLI::Range(1u, 1000000u))->capture_default_str();
    app.add_option("--subscription.lifetime", o.lifetimeSeconds, "Seconds a subscription lasts; it is renewed at half")
        ->check(CLI::Range(60u, 86400u * 30))
        ->capture_default_str();
    app.add_option("--subscription.check", o.checkSeconds,
                   "Seconds between checks that a provider still holds its subscription")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    app.add_flag("--no-indications", noIndications, "Subscribe nowhere: probes only");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitStatus = app.exit(e);
        return std::nullopt;
    }
    o.indications = !noIndications;
    return o;
}

} // namespace dmi::exporter
