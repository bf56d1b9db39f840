// Figures of a dmi-provider under peers that ask for more than their share, each against a
// provider of its own on loopback and a private folder:
//   registrations  264,000 DmiRegister from one TCP peer, then one from the local socket
//                  and one more over TCP: their statuses and the time the flood took;
//   subscriptions  10,000 subscription rows and an indication for each: the provider's
//                  threads and resident memory;
//   log            500 subscribers at a port where nothing listens, components added and
//                  deleted for 30 s: lines and octets of the provider's log.
// `provider_bounds_bench [registrations|subscriptions|log]...` runs the ones named (all by default).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/settings.h"
#include "requests.h"
#include "test_mif.h"
#include "wire/management_interface.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using dmi::provider::test::NodeAddress;
using dmi::provider::test::Requests;

class Provider {
public:
    explicit Provider(const std::string &directory) : directory_(directory), log_(directory + "/provider.log") {
        const std::string portFile = directory + "/port";
        std::filesystem::remove(portFile);
        std::vector<std::string> args{DMI_PROVIDER_PROGRAM, "--port", "0", "--listen", "loopback", "--local-dir", directory,
                                      "--socket-name", "provider", "--port-file", portFile, "--endpoint-mapper", "off"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        for (int i = 0; i < 1500 && port_.empty() && pid_ > 0; ++i) {
            std::ifstream in(portFile);
            if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Provider() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return !port_.empty(); }
    DmiErrorStatus Register(const std::string &transport, DmiHandle *handle) const {
        NodeAddress node(transport == "ncalrpc" ? "[provider]" : "127.0.0.1[" + port_ + "]", transport);
        return DmiRemoteRegister(handle, &node.record);
    }
    // DmiRegister straight with opnum 0 on one binding, as a client that never unregisters.
    DmiErrorStatus RawRegister(const dmi::rpc::BindingRef &binding) const {
        dmi::rpc::ClientCall call(binding, dmi::wire::kManagementInterface, 0);
        call.GetBuffer(0);
        if (call.Invoke() != dmi::rpc::RPC_S_OK || call.reply().size() != 8) return DMIERR_RPC_OTHER_FAILURE;
        const auto &r = call.reply();
        return DmiErrorStatus(r[4] | r[5] << 8 | r[6] << 16 | std::uint32_t(r[7]) << 24);
    }
    dmi::rpc::BindingRef Binding() const {
        dmi::rpc::BindingAddress address;
        address.host = "127.0.0.1";
        address.endpoint = port_;
        return std::make_shared<dmi::rpc::Binding>(address);
    }
    std::string Status(const char *field) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::string(field).size()));
        return "?";
    }
    const std::string &log() const { return log_; }

private:
    std::string directory_, log_;
    pid_t pid_ = -1;
    std::string port_;
};

void Subscribe(DmiHandle h, Requests &r, int id, const std::string &address) {
    const std::vector<DmiAttributeData> keys{
        {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text(address)}, {4, r.Int(id)}};
    DmiAddRow(h, r.Row(1, 2, keys,
                       {{5, r.Date("20991231235959.000000+000")}, {6, r.Date("20991231235959.000000+000")},
                        {7, r.Int(1000000)}}));
}

void Registrations(const std::string &directory) {
    Provider provider(directory);
    if (!provider.running()) return (void)std::printf("registrations: the provider did not start\n");
    auto binding = provider.Binding();
    const Clock::time_point start = Clock::now();
    std::size_t refused = 0;
    for (int i = 0; i < 264000; ++i)
        if (provider.RawRegister(binding) != 0) ++refused;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    DmiHandle local = nullptr, tcp = nullptr;
    const DmiErrorStatus localStatus = provider.Register("ncalrpc", &local);
    const DmiErrorStatus tcpStatus = provider.Register("ncacn_ip_tcp", &tcp);
    std::printf("registrations: 264000 from one peer in %.1f s, %zu refused; then local socket 0x%04x, TCP 0x%04x; "
                "provider %s resident\n",
                seconds, refused, localStatus, tcpStatus, provider.Status("VmRSS:").c_str());
    if (local) DmiUnregister(local);
    if (tcp) DmiUnregister(tcp);
}

void Subscriptions(const std::string &directory) {
    Provider provider(directory);
    DmiHandle h = nullptr;
    // On the local socket: its user may subscribe and change under the default policy.
    if (!provider.running() || provider.Register("ncalrpc", &h) != 0)
        return (void)std::printf("subscriptions: the provider did not start\n");
    const std::string before = provider.Status("Threads:"), memory = provider.Status("VmRSS:");
    Requests r;
    for (int id = 1; id <= 10000; ++id) Subscribe(h, r, id, "127.0.0.1[1]");
    // One indication for every subscriber, so that deliveries run while the figures are taken.
    DmiId component = 0;
    DmiStringList *errors = nullptr;
    DmiAddComponent(h, r.File(dmi::provider::test::kWidgetMif), &component, &errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("subscriptions: 10000 rows, one indication each: threads %s -> %s, resident %s -> %s\n",
                before.c_str(), provider.Status("Threads:").c_str(), memory.c_str(), provider.Status("VmRSS:").c_str());
    DmiUnregister(h);
}

void LogFlood(const std::string &directory) {
    Provider provider(directory);
    DmiHandle h = nullptr;
    // On the local socket: its user may subscribe and change under the default policy.
    if (!provider.running() || provider.Register("ncalrpc", &h) != 0)
        return (void)std::printf("log: the provider did not start\n");
    Requests r;
    for (int id = 1; id <= 500; ++id) Subscribe(h, r, id, "127.0.0.1[1]");
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    int changes = 0;
    while (Clock::now() < end) {
        DmiId id = 0;
        DmiStringList *errors = nullptr;
        if (DmiAddComponent(h, r.File(dmi::provider::test::kWidgetMif), &id, &errors) == 0) DmiDeleteComponent(h, id);
        changes += 2;
    }
    DmiUnregister(h);
    provider.Stop();
    std::ifstream in(provider.log());
    std::size_t lines = 0, octets = 0;
    for (std::string line; std::getline(in, line); ++lines) octets += line.size() + 1;
    std::printf("log: 500 dead subscribers, %d changes in 30 s: %zu lines, %zu octets\n", changes, lines, octets);
}

} // namespace

int main(int argc, char **argv) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    char pattern[] = "/tmp/dmi-provider-bounds-XXXXXX";
    const std::string directory = ::mkdtemp(pattern);
    dmi::rpc::Settings s = dmi::rpc::CurrentSettings();
    s.tcpListen = "loopback";
    s.localDirectory = directory;
    dmi::rpc::SetSettings(s);
    if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return 1;
    std::vector<std::string> runs(argv + 1, argv + argc);
    if (runs.empty()) runs = {"registrations", "subscriptions", "log"};
    for (const std::string &run : runs) {
        if (run == "registrations") Registrations(directory);
        else if (run == "subscriptions") Subscriptions(directory);
        else if (run == "log") LogFlood(directory);
        else std::fprintf(stderr, "unknown run %s\n", run.c_str());
        std::fflush(stdout);
    }
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return 0;
}
