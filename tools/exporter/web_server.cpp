#include "web_server.h"

#include <CivetServer.h>

#include <sstream>

#include <prometheus/text_serializer.h>

namespace dmi::exporter {
namespace {

constexpr const char *kExposition = "text/plain; version=0.0.4; charset=utf-8";

void Send(mg_connection *conn, const char *type, const std::string &body) {
    mg_send_http_ok(conn, type, static_cast<long long>(body.size()));
    mg_write(conn, body.data(), body.size());
}

std::string Param(mg_connection *conn, const char *name) {
    std::string value;
    CivetServer::getParam(conn, name, value);
    return value;
}

class ProbeHandler : public CivetHandler {
public:
    explicit ProbeHandler(Prober &prober) : prober_(prober) {}
    bool handleGet(CivetServer *, mg_connection *conn) override {
        std::string module = Param(conn, "module");
        try {
            Send(conn, kExposition, prober_.Probe(Param(conn, "target"), module.empty() ? "default" : module));
        } catch (const BadProbe &e) {
            mg_send_http_error(conn, 400, "%s\n", e.what());
        }
        return true;
    }

private:
    Prober &prober_;
};

class MetricsHandler : public CivetHandler {
public:
    explicit MetricsHandler(Figures &figures) : figures_(figures) {}
    bool handleGet(CivetServer *, mg_connection *conn) override {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, figures_.registry()->Collect());
        Send(conn, kExposition, out.str());
        return true;
    }

private:
    Figures &figures_;
};

class IndexHandler : public CivetHandler {
public:
    bool handleGet(CivetServer *, mg_connection *conn) override {
        Send(conn, "text/html; charset=utf-8",
             "<html><head><title>DMI exporter</title></head><body><h1>DMI exporter</h1>"
             "<p><a href=\"/metrics\">The exporter's own metrics</a></p>"
             "<form action=\"/probe\">Target <input name=\"target\" placeholder=\"host[port]\"> "
             "Module <input name=\"module\" value=\"default\"> <input type=\"submit\" value=\"Probe\"></form>"
             "</body></html>\n");
        return true;
    }
};

} // namespace

class WebServer::Handlers {
public:
    Handlers(Prober &prober, Figures &figures) : probe(prober), metrics(figures) {}
    ProbeHandler probe;
    MetricsHandler metrics;
    IndexHandler index;
};

std::string CivetPorts(const std::string &listen) {
    if (!listen.empty() && listen.front() == ':') return listen.substr(1);
    return listen;
}

WebServer::WebServer(const std::string &listen, unsigned threads, Prober &prober, Figures &figures)
    : handlers_(std::make_unique<Handlers>(prober, figures)) {
    // Replies go out in several writes: without TCP_NODELAY each on a kept-alive connection
    // waited for the scraper's delayed acknowledgement, 40 ms a scrape.
    std::vector<std::string> options = {"listening_ports", CivetPorts(listen), "num_threads", std::to_string(threads),
                                        "enable_keep_alive", "yes", "tcp_nodelay", "1"};
    try {
        server_ = std::make_unique<CivetServer>(options);
    } catch (const CivetException &e) {
        throw std::runtime_error("cannot listen on " + listen + ": " + e.what());
    }
    server_->addHandler("/probe", handlers_->probe);
    server_->addHandler("/metrics", handlers_->metrics);
    server_->addHandler("/$", handlers_->index);
}

WebServer::~WebServer() {
    if (server_) server_->close();
}

int WebServer::port() const {
    std::vector<int> ports = server_->getListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

} // namespace dmi::exporter
