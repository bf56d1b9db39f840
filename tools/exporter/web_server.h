// The exporter's HTTP side, on civetweb: /probe?target=...&module=... for a target's series,
// /metrics for the exporter's own, and / with links to both.
#pragma once

#include <memory>
#include <string>

#include "figures.h"
#include "prober.h"

class CivetServer;

namespace dmi::exporter {

class WebServer {
public:
    // `listen`: "[host]:port" as Prometheus's exporters take it (":9736", "127.0.0.1:0",
    // "[::1]:9736"). Throws std::runtime_error when it cannot listen there.
    WebServer(const std::string &listen, unsigned threads, Prober &prober, Figures &figures);
    ~WebServer();
    // The port it listens on: the one chosen by the system for port 0.
    int port() const;

private:
    class Handlers;
    std::unique_ptr<Handlers> handlers_;
    std::unique_ptr<CivetServer> server_;
};

// The civetweb form of a listen address: "9736", "127.0.0.1:9736" or "[::1]:9736".
std::string CivetPorts(const std::string &listen);

} // namespace dmi::exporter
