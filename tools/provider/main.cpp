// dmi-provider: serves the DMI management interface from this machine's data and the MIF
// it is given, and delivers indications to subscribers, until SIGTERM or SIGINT.
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/rpc/settings.h"
#include "provider/log.h"
#include "provider/manager.h"
#include "provider/options.h"
#include "provider/registrations.h"
#include "provider/serving.h"
#include "provider/startup.h"

using namespace dmi;
using namespace dmi::provider;

namespace {

void ApplyRuntimeSettings(const Options &options) {
    rpc::Settings settings = rpc::CurrentSettings();
    if (!options.localDirectory.empty()) settings.localDirectory = options.localDirectory;
    settings.tcpListen = options.tcpListen;
    // The provider is a client only when it delivers indications.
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

} // namespace

int main(int argc, char **argv) {
    int exitCode = 0;
    std::optional<Options> options = ParseOptions(argc, argv, exitCode);
    if (!options) return exitCode;
    const Log log(options->logLevel);

    // Blocked in every thread (they inherit the mask), so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    ApplyRuntimeSettings(*options);

    std::vector<std::string> startLog;
    std::unique_ptr<Database> database = StartDatabase(options->database, &startLog);
    for (const std::string &line : startLog) log(database ? LogLevel::kInfo : LogLevel::kError, line);
    if (!database) return 1;

    Registrations registrations(options->maxRegistrations, options->registrationIdle,
                                [&](std::uint32_t handle, const Session &session, bool reclaimed) {
                                    database->DropReservations(session.id());
                                    if (reclaimed)
                                        log(LogLevel::kInfo, "reclaimed handle " + std::to_string(handle) +
                                                                 ", silent for longer than its idle lifetime");
                                });
    ProviderManager manager(*database, registrations, log);
    wire::management::SetManagementManager(&manager);
    {
        Serving serving(*options, log);
        if (!serving.Start(wire::management::ManagementServerInterface())) return 1;
        if (!options->portFile.empty() && !WritePortFile(options->portFile, serving.TcpPort())) {
            log(LogLevel::kError, "cannot write the port file " + options->portFile);
            return 1;
        }
        log(LogLevel::kInfo, "serving on " + serving.Describe());

        for (;;) {
            int received = 0;
            sigwait(&signals, &received);
            if (received == SIGUSR1) continue;
            log(LogLevel::kInfo, std::string("stopping on ") + strsignal(received));
            break;
        }
    }
    wire::management::SetManagementManager(nullptr);
    log(LogLevel::kInfo, "stopped");
    return 0;
}
