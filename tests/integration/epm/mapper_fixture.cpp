#include "mapper_fixture.h"

#include "platform/epm/mapper_client.h"
#include "platform/rpc/client_call.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace dmi::rpc::epm::test {

namespace {

std::vector<std::string> daemonArguments(const std::string &directory, const std::vector<std::string> &extra) {
    std::vector<std::string> args{EPM_DAEMON, "--port", "0", "--listen", "loopback", "--local-dir", directory,
                                  "--port-file", directory + "/port", "--log-level", "debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

} // namespace

MapperDaemon::MapperDaemon(const std::string &directory, const std::vector<std::string> &extraArguments)
    : directory_(directory), process_(daemonArguments(directory, extraArguments), {}, directory + "/daemon.log") {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(directory + "/port");
        std::string line;
        if (std::getline(file, line) && file.good() && !line.empty()) {
            port_ = line;
            return;
        }
        if (process_.wait(std::chrono::milliseconds(10))) return; // it failed to start
    }
}

bool MapperDaemon::stop() {
    process_.signal(SIGTERM);
    std::optional<int> status = process_.wait();
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void EndpointMapperTest::restartDaemon(const std::vector<std::string> &extraArguments) {
    if (daemon_) {
        EXPECT_TRUE(daemon_->stop());
    }
    std::remove((dir_.path() + "/port").c_str()); // the last daemon's
    daemon_ = std::make_unique<MapperDaemon>(dir_.path(), extraArguments);
    ASSERT_FALSE(daemon_->port().empty()) << "the daemon did not start; see " << dir_.path() << "/daemon.log";
    ::setenv("DMI_RPC_EPMAPPER_PORT", daemon_->port().c_str(), 1);
}

void EndpointMapperTest::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    restartDaemon();
    if (HasFatalFailure()) return;
    saved_ = rpc::CurrentSettings();
    rpc::Settings s = saved_;
    s.localDirectory = dir_.path();
    s.tcpListen = "loopback";
    s.callTimeout = rpc::Millis(10000);
    rpc::SetSettings(s);
    InstallEndpointResolver();
}

void EndpointMapperTest::TearDown() {
    rpc::SetEndpointResolver(nullptr);
    ::unsetenv("DMI_RPC_EPMAPPER_PORT");
    ::unsetenv("DMI_RPC_EPMAPPER_SOCKET");
    rpc::SetSettings(saved_);
    if (daemon_) {
        EXPECT_TRUE(daemon_->stop()) << "the daemon must exit cleanly on SIGTERM";
    }
}

std::map<std::string, std::string> EndpointMapperTest::childEnvironment() const {
    return {{"DMI_RPC_LOCAL_DIR", dir_.path()},
            {"DMI_RPC_TCP_LISTEN", "loopback"},
            {"DMI_RPC_EPMAPPER_PORT", daemon_->port()}};
}

Registrar EndpointMapperTest::startRegistrar(std::map<std::string, std::string> extraEnv) {
    std::map<std::string, std::string> env = childEnvironment();
    env.merge(extraEnv);
    Registrar r;
    r.process = std::make_unique<ChildProcess>(std::vector<std::string>{EPM_REGISTRAR}, env);
    while (std::optional<std::string> line = r.process->readLine()) {
        auto value = [&](const char *key) { return line->substr(std::strlen(key)); };
        if (line->rfind("registered ", 0) == 0) r.registered = static_cast<RpcStatus>(std::stoul(value("registered ")));
        if (line->rfind("text ", 0) == 0) r.text = value("text ");
        if (line->rfind("tcp ", 0) == 0) r.tcp = value("tcp ");
        if (line->rfind("local ", 0) == 0) r.local = value("local ");
        if (*line == "ready") break;
    }
    return r;
}

std::vector<Tower> EndpointMapperTest::lookup(const rpc::SyntaxId &iface, std::uint32_t pageSize) {
    rpc::BindingAddress mapper;
    mapper.protseq = rpc::Protseq::Tcp;
    mapper.host = "127.0.0.1";
    mapper.endpoint = daemon_->port();
    auto binding = std::make_shared<rpc::Binding>(mapper);

    LookupRequest request{kMatchByInterface, std::nullopt, iface, kVersAll, {}, pageSize};
    std::vector<Tower> towers;
    for (int page = 0; page < 50; ++page) {
        rpc::ClientCall call(binding, kEndpointMapperInterface, static_cast<std::uint16_t>(Opnum::Lookup));
        Octets stub = encode(request);
        auto buffer = call.GetBuffer(stub.size());
        std::copy(stub.begin(), stub.end(), buffer.begin());
        EXPECT_EQ(call.Invoke(), RPC_S_OK);
        LookupReply reply;
        EXPECT_TRUE(decode(call.reply(), reply));
        EXPECT_TRUE(reply.status == RPC_S_OK || reply.status == kWireNotRegistered) << reply.status;
        for (const EntryRecord &e : reply.entries)
            if (e.tower)
                if (std::optional<Tower> t = parseTower(*e.tower)) towers.push_back(*t);
        if (reply.handle.isNull()) break;
        request.handle = reply.handle;
    }
    return towers;
}

} // namespace dmi::rpc::epm::test
