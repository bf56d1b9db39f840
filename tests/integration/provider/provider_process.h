// A dmi-provider process of the test's own: a free TCP port on loopback, its local socket and
// its log in a private folder, stopped with SIGTERM. Every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace dmi::provider::test {

using rpc::epm::test::ChildProcess;
using rpc::epm::test::TempDir;

inline constexpr const char *kSocketName = "provider";

// Points the runtime at loopback and at the private folder, with a call timeout long enough
// for a loaded machine, and attaches our client library.
bool AttachLibrary(const std::string &directory);

class ProviderProcess {
public:
    ProviderProcess(const std::string &directory, const std::vector<std::string> &extraArguments = {});
    ~ProviderProcess();
    ProviderProcess(const ProviderProcess &) = delete;
    ProviderProcess &operator=(const ProviderProcess &) = delete;

    bool running() const { return !port_.empty(); }
    const std::string &port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    void Signal(int signal) { process_->signal(signal); }
    // SIGTERM; true when it exited with status 0 in time.
    bool Stop();
    std::string Log() const;
    // Waits until the log holds `text` (beyond what it held before `from` characters).
    bool WaitForLog(const std::string &text, std::size_t from = 0,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    std::string directory_;
    std::string logFile_;
    std::unique_ptr<ChildProcess> process_;
    std::string port_;
    bool stopped_ = false;
};

} // namespace dmi::provider::test
