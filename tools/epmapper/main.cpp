// dmi-epmapper: serves this host's endpoint map on ncacn_ip_tcp (port 135 by default) and on
// a local socket, until SIGTERM or SIGINT.
#include "daemonize.h"
#include "log.h"
#include "mapper_interface.h"
#include "options.h"
#include "reaper.h"

#include "platform/epm/mapper_client.h"
#include "platform/rpc/process_security.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

using namespace dmi;
using rpc::RpcStatus;
using rpc::epm::LogLevel;

namespace {

// The mapper's own entries, so that a lookup shows where it listens, as peers expect.
std::vector<rpc::epm::Tower> ownTowers(const std::vector<rpc::BindingAddress> &bindings) {
    std::vector<rpc::epm::ServerEndpoint> endpoints;
    for (const rpc::BindingAddress &b : bindings) endpoints.push_back({b.protseq, b.host, b.endpoint});
    // The status is dropped on purpose: startup goes on with whatever towers come back.
    RpcStatus ignored;
    return rpc::epm::towersFor(rpc::epm::kEndpointMapperInterface, endpoints, ignored);
}

std::string describe(const std::vector<rpc::BindingAddress> &bindings) {
    std::string text;
    for (const rpc::BindingAddress &b : bindings)
        text += (text.empty() ? "" : ", ") + std::string(rpc::ProtseqName(b.protseq)) + ":" + b.host + "[" + b.endpoint + "]";
    return text;
}

// The first TCP binding decides. With TCP switched off the result is empty, and the port file then
// holds just a line break.
std::string tcpPortOf(const std::vector<rpc::BindingAddress> &bindings) {
    for (const rpc::BindingAddress &b : bindings)
        if (b.protseq == rpc::Protseq::Tcp) return b.endpoint;
    return {};
}

// The signals must already be blocked in the calling thread and in the others, or their default
// action would end the process before sigwait returns them.
int waitForStopSignal(const sigset_t &signals, const rpc::epm::LogSink &log) {
    int signal = 0;
    sigwait(&signals, &signal);
    log(LogLevel::Info, std::string("stopping on ") + strsignal(signal));
    return signal;
}

} // namespace

int main(int argc, char **argv) {
    // Large request buffers are mapped on their own, so that their memory goes back when they go.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    int exitCode = 0;
    std::optional<epmapper::Options> options = epmapper::parseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    if (options->daemon && !epmapper::detach()) {
        std::perror("dmi-epmapper: cannot detach");
        return 1;
    }
    rpc::epm::LogSink log = epmapper::makeLog(options->logLevel, options->daemon);
    epmapper::PidFile pidFile(options->pidFile);
    if (!pidFile.ok()) {
        log(LogLevel::Error, "cannot write the pid file " + options->pidFile);
        return 1;
    }

    // Every thread the runtime starts inherits the blocked set, so only sigwait sees these.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    rpc::Settings settings = rpc::CurrentSettings();
    settings.localDirectory = rpc::DaemonLocalDirectory(options->localDirectory);
    if (!options->tcpListen.empty()) settings.tcpListen = options->tcpListen;
    rpc::SetSettings(settings);
    settings = rpc::CurrentSettings();
    ::mkdir(settings.localDirectory.c_str(), 0755);

    if (!settings.authnProblem.empty()) {
        log(LogLevel::Error, settings.authnProblem + "; not starting");
        return 1;
    }
    rpc::epm::MapperService service(options->limits, log, options->watchMode);
    rpc::Server server;
    server.SetSecurity(rpc::ServerSecurityFor(settings));
    server.SetReport([&log](const std::string &line) { log(LogLevel::Warning, line); });
    if (RpcStatus s = server.interfaces().Register(&epmapper::mapperInterface(service)); s != rpc::RPC_S_OK) {
        log(LogLevel::Error, "cannot register the endpoint-mapper interface: status " + std::to_string(s));
        return 1;
    }
    if (options->tcpPort != "none") {
        if (RpcStatus s = server.UseProtseqEndpoint(rpc::Protseq::Tcp, options->tcpPort); s != rpc::RPC_S_OK) {
            log(LogLevel::Error, "cannot listen on TCP port " + options->tcpPort + " (" + settings.tcpListen +
                                     "): status " + std::to_string(s));
            return 1;
        }
    }
    if (RpcStatus s = server.UseProtseqEndpoint(rpc::Protseq::Local, options->socketName); s != rpc::RPC_S_OK) {
        log(LogLevel::Error, "cannot listen on " + settings.localDirectory + "/" + options->socketName + ": status " +
                                 std::to_string(s) + " (is another endpoint mapper running?)");
        return 1;
    }
    // Any local process may ask and register; what it may change is checked per caller.
    ::chmod((settings.localDirectory + "/" + options->socketName).c_str(), 0666);

    std::vector<rpc::BindingAddress> bindings = server.Bindings();
    service.addPermanent(ownTowers(bindings), "endpoint mapper");
    epmapper::Reaper reaper(service);
    if (RpcStatus s = server.Listen(1, 10); s != rpc::RPC_S_OK) {
        log(LogLevel::Error, "cannot listen: status " + std::to_string(s));
        return 1;
    }
    if (!options->portFile.empty()) {
        std::ofstream(options->portFile) << tcpPortOf(bindings) << "\n";
    }
    log(LogLevel::Info, "serving the endpoint map on " + describe(bindings));

    waitForStopSignal(stopSignals, log);
    server.StopListening();
    server.WaitForStop();
    log(LogLevel::Info, "stopped");
    return 0;
}
