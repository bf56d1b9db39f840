// dmi-provider: serves the DMI management interface from this machine's data and the MIF
// it is given, and delivers indications to subscribers, until SIGTERM or SIGINT.
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/epm/mapper_client.h"
#include "platform/rpc/gss_security.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"
#include "provider/indication_engine.h"
#include "provider/log.h"
#include "provider/manager.h"
#include "provider/options.h"
#include "provider/policy_file.h"
#include "provider/registrations.h"
#include "provider/serving.h"
#include "provider/startup.h"

using namespace dmi;
using namespace dmi::provider;

namespace {

void ApplyRuntimeSettings(const Options &options) {
    rpc::Settings settings = rpc::CurrentSettings();
    settings.localDirectory = rpc::DaemonLocalDirectory(options.localDirectory);
    if (!options.tcpListen.empty()) settings.tcpListen = options.tcpListen;
    // The provider is a client only when it delivers indications, to sockets its
    // subscribers made.
    settings.localServersOfAnyUser = true;
    settings.callTimeout = options.deliveryTimeout;
    settings.connectTimeout = options.deliveryTimeout;
    rpc::SetSettings(settings);
}

// Written whole under a temporary name first, so that a reader never sees half of it.
bool WritePortFile(const std::string &path, const std::string &port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary);
        if (!(out << port << "\n")) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

// What SIGUSR1 raises: an event of component 1, for demonstrations and tests.
Event TestEvent(std::int64_t number) {
    return Event{kProviderComponentId, kTestEventClass, kTestEventSeverity,
                 {{1, Value::Signed(number)},
                  {2, Value::Signed(kTestEventSeverity)},
                  {3, Value::String("test event " + std::to_string(number) + ", raised by SIGUSR1")}}};
}

// The file's policy, everyone everything with --open, else the default; nothing when the
// file is no policy, which stops the provider rather than leave it open.
std::optional<Policy> ChoosePolicy(const Options &options, const Log &log) {
    if (options.open) {
        log(LogLevel::kWarning, "--open: every caller that reaches the provider may read, change and subscribe");
        return Policy::Open();
    }
    if (options.policyFile.empty()) {
        log(LogLevel::kInfo, "no policy file: every caller may read; root and the provider's own user, on the local "
                             "socket, may also change and subscribe");
        return Policy::Default(geteuid());
    }
    std::string error;
    std::optional<Policy> policy = ReadPolicyFile(options.policyFile, &error);
    if (!policy) log(LogLevel::kError, "policy " + error + "; not starting");
    else log(LogLevel::kInfo, "access policy from " + options.policyFile);
    return policy;
}

} // namespace

int main(int argc, char **argv) {
    // Large buffers (requests of peers being reassembled, replies) mapped and unmapped on
    // their own, so that the memory they took goes back to the system when they go: the
    // allocator's sliding threshold would otherwise keep them in the heap once one was freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    int exitCode = 0;
    std::optional<Options> options = ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    const Log log(options->logLevel);
    const std::optional<Policy> policy = ChoosePolicy(*options, log);
    if (!policy) return 1;

    // Blocked in every thread (they inherit the mask), so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    ApplyRuntimeSettings(*options);
    if (policy->delivery().authenticated()) log(LogLevel::kInfo, UseServiceKeysForDeliveries(options->keytab));
    auto mechanism = std::make_shared<rpc::GssMechanism>(options->keytab);
    // Subscribers may give an address without an endpoint.
    rpc::epm::InstallEndpointResolver();

    std::vector<std::string> startLog;
    std::unique_ptr<Database> database = StartDatabase(options->database, &startLog);
    // Each line is something the start left out (a MIF file, stored data): a warning at least.
    for (const std::string &line : startLog) log(database ? LogLevel::kWarning : LogLevel::kError, line);
    if (!database) return 1;

    Registrations registrations(options->maxRegistrations, options->registrationIdle,
                                [&](std::uint32_t handle, const Session &session, bool reclaimed) {
                                    database->DropReservations(session.id());
                                    if (reclaimed)
                                        log(LogLevel::kInfo, "reclaimed handle " + std::to_string(handle) +
                                                                 ", silent for longer than its idle lifetime");
                                },
                                options->maxRegistrationsPerPeer);
    ProviderManager manager(*database, registrations, log, *policy);
    wire::management::SetManagementManager(&manager);
    // The runtime copes with running out of descriptors or memory on its own; this says so.
    rpc::ProcessServer().SetReport([&log](const std::string &line) { log(LogLevel::kWarning, line); });
    {
        Serving serving(*options, log, mechanism);
        if (!serving.Start(wire::management::ManagementServerInterface())) return 1;
        if (!options->portFile.empty() && !WritePortFile(options->portFile, serving.TcpPort())) {
            log(LogLevel::kError, "cannot write the port file " + options->portFile);
            return 1;
        }

        auto indications = std::make_shared<IndicationEngine>(
            *database, log, options->deliveryQueue,
            std::map<std::string, std::string>{{"ncacn_ip_tcp", serving.AddressOn(rpc::Protseq::Tcp)},
                                               {"ncalrpc", serving.AddressOn(rpc::Protseq::Local)}},
            options->deliveryThreads, policy->delivery(), mechanism);
        database->AddObserver(indications);
        indications->Start();
        log(LogLevel::kInfo, "deliveries to subscribers go " + policy->delivery().Describe());
        log(LogLevel::kInfo, "serving on " + serving.Describe());

        for (std::int64_t events = 1;; ++events) {
            int received = 0;
            sigwait(&signals, &received);
            if (received == SIGUSR1) {
                indications->RaiseEvent(TestEvent(events));
                continue;
            }
            log(LogLevel::kInfo, std::string("stopping on ") + strsignal(received));
            break;
        }
        database->RemoveObserver(indications.get());
        if (std::size_t stuck = indications->Stop(std::chrono::seconds(2)); stuck > 0) {
            // Their calls end only at the delivery timeout; nothing else is left to do.
            log(LogLevel::kWarning, std::to_string(stuck) + " delivery(ies) still in progress abandoned");
            log(LogLevel::kInfo, "stopped");
            std::fflush(stderr);
            std::_Exit(0);
        }
    }
    wire::management::SetManagementManager(nullptr);
    rpc::ProcessServer().SetReport(nullptr);
    log(LogLevel::kInfo, "stopped");
    return 0;
}
