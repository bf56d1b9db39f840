/*
 * Runs a provider program as a child process, learns the port it got, and reads its log. The
 * constructor passes port 0 and a port file, then polls that file until a port can be read, the
 * child ends or 15 seconds pass. Only the first outcome fills port_, so a test must check
 * running() before it connects. AttachLibrary prepares the calling process itself, and takes the
 * directory that the provider gets as its local one.
 */
#include "provider_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "dmi/dmi.h"
#include "platform/rpc/settings.h"

namespace dmi::provider::test {

using Clock = std::chrono::steady_clock;

bool AttachLibrary(const std::string &directory) {
    rpc::Settings s = rpc::CurrentSettings();
    s.tcpListen = "loopback";
    s.localDirectory = directory;
    s.callTimeout = rpc::Millis(20000);
    rpc::SetSettings(s);
    return CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 1;
}

ProviderProcess::ProviderProcess(const std::string &directory, const std::vector<std::string> &extraArguments)
    : directory_(directory), logFile_(directory + "/provider.log") {
    const std::string portFile = directory + "/provider.port";
    // A port file left by an earlier provider in this directory would be read at once and taken
    // for the new one's port.
    std::remove(portFile.c_str());
    std::vector<std::string> argv{DMI_PROVIDER_PROGRAM, "--port",        "0",        "--listen",
                                  "loopback",           "--local-dir",   directory,  "--socket-name",
                                  kSocketName,          "--port-file",   portFile,   "--endpoint-mapper",
                                  "off",                "--log-level",   "debug"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, logFile_);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
        std::ifstream in(portFile);
        if (in >> port_) return;
        // This wait is also the pause between two looks at the file.
        if (process_->wait(std::chrono::milliseconds(20))) return; // it gave up: see Log()
    }
}

ProviderProcess::~ProviderProcess() {
    if (!stopped_) Stop();
}

bool ProviderProcess::Stop() {
    // Set before the signal goes out, so the destructor sends no second one even when this stop
    // fails.
    stopped_ = true;
    process_->signal(SIGTERM);
    std::optional<int> status = process_->wait(std::chrono::seconds(20));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string ProviderProcess::Log() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ProviderProcess::WaitForLog(const std::string &text, std::size_t from, std::chrono::milliseconds timeout) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    do {
        const std::string log = Log();
        // Only a match that starts at or after `from` counts.
        if (log.size() > from && log.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

} // namespace dmi::provider::test
