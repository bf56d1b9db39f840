// A dmi-provider of a benchmark's own on loopback, with the ways the benchmarks reach it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.h"
#include "platform/rpc/client_call.h"
#include "wire/management_interface.h"

extern char **environ;

namespace dmi::bench {

// A dmi-provider of the benchmark's own, on a free port; killed at exit.
class Provider {
public:
    // `extra`: more options; `program`: another build of dmi-provider to measure.
    explicit Provider(const std::string &name, const std::vector<std::string> &extra = {},
                      const std::string &program = DMI_PROVIDER_PROGRAM) {
        char pattern[] = "/tmp/dmi-provider-bench-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        const std::string portFile = directory_ + "/port";
        // DMI_BENCH_PROVIDER: another build's provider, to compare two trees in one run.
        const char *other = std::getenv("DMI_BENCH_PROVIDER");
        std::vector<std::string> args{other ? std::string(other) : program, "--port", "0", "--listen", "loopback", "--local-dir",
                                      directory_, "--socket-name", name, "--port-file", portFile,
                                      "--endpoint-mapper", "off", "--log-level", "warning",
                                      "--max-registrations", "200000", "--max-registrations-per-peer", "200000"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
        for (int i = 0; i < 1500 && port_.empty(); ++i) {
            std::ifstream in(portFile);
            if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Provider() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    const std::string &port() const { return port_; }
    const std::string &directory() const { return directory_; }
    pid_t pid() const { return pid_; }

    DmiHandle Register() const {
        std::string address = "127.0.0.1[" + port_ + "]", rpc = "DCE", transport = "ncacn_ip_tcp";
        DmiString a{DmiUnsigned(address.size()), address.data()}, r{DmiUnsigned(rpc.size()), rpc.data()},
            t{DmiUnsigned(transport.size()), transport.data()};
        DmiNodeAddress node{&a, &r, &t};
        DmiHandle handle = nullptr;
        return DmiRemoteRegister(&handle, &node) == 0 ? handle : nullptr;
    }
    dmi::rpc::BindingRef Binding() const {
        dmi::rpc::BindingAddress address;
        address.host = "127.0.0.1";
        address.endpoint = port_;
        return std::make_shared<dmi::rpc::Binding>(address);
    }
    // Registrations the provider keeps and nobody uses, made straight with opnum 0.
    bool Crowd(int count) const {
        auto binding = Binding();
        for (int i = 0; i < count; ++i) {
            dmi::rpc::ClientCall call(binding, dmi::wire::kManagementInterface, 0);
            call.GetBuffer(0);
            if (call.Invoke() != dmi::rpc::RPC_S_OK || call.reply().size() != 8 || call.reply()[4] != 0) return false;
        }
        return true;
    }

private:
    std::string directory_;
    pid_t pid_ = -1;
    std::string port_;
};

} // namespace dmi::bench
