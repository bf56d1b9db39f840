// dmi-exporter: serves Prometheus the DMI data of the providers it is asked to probe, and
// the indications they send, until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "config.h"
#include "figures.h"
#include "indication_feed.h"
#include "keeper.h"
#include "options.h"
#include "prober.h"
#include "session.h"
#include "web_server.h"

using namespace dmi::exporter;

namespace {

// The runtime reads its timeouts from the environment at its first use.
void ApplyTimeout(unsigned milliseconds) {
    if (milliseconds == 0) return;
    const std::string text = std::to_string(milliseconds);
    setenv("DMI_RPC_CONNECT_TIMEOUT_MS", text.c_str(), 1);
    setenv("DMI_RPC_CALL_TIMEOUT_MS", text.c_str(), 1);
}

void WritePortFile(const std::string &path, int port) {
    if (path.empty()) return;
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary) << port << "\n";
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

int Serve(const Options &o, const Config &config, sigset_t &stops) {
    TargetPool pool(o.maxTargets);
    Figures figures;
    std::unique_ptr<IndicationFeed> feed;
    if (o.indications)
        feed = std::make_unique<IndicationFeed>(
            pool, figures,
            IndicationFeed::Settings{std::chrono::seconds(o.lifetimeSeconds), std::chrono::seconds(o.checkSeconds)});
    Keeper keeper(pool, feed.get(), figures, std::chrono::seconds(o.idleSeconds));
    Prober prober(config, pool, figures, [&keeper] { keeper.Reached(); });
    WebServer web(o.listen, o.threads, prober, figures);
    WritePortFile(o.portFile, web.port());
    std::cerr << "dmi-exporter: listening on port " << web.port() << " with " << config.modules.size() << " modules"
              << (feed ? "" : ", indications off") << std::endl;
    int signal = 0;
    sigwait(&stops, &signal);
    std::cerr << "dmi-exporter: stopping on signal " << signal << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int exitStatus = 0;
    std::optional<Options> options = ParseOptions(argc, argv, exitStatus);
    if (!options) return exitStatus;
    // Signals are taken by this thread alone: every thread started later inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    ApplyTimeout(options->timeoutMs);
    try {
        const Config config = LoadConfig(options->configFile);
        return Serve(*options, config, stops);
    } catch (const dmi::cli::DmiFailure &e) {
        std::cerr << "dmi-exporter: " << e.what()
                  << (e.status() == DMIERR_RPC_OTHER_FAILURE
                          ? " (indications need this host's endpoint mapper, dmi-epmapper; or run with --no-indications)"
                          : "")
                  << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "dmi-exporter: " << e.what() << std::endl;
    }
    return 1;
}
