/*
 * Runs a mapper daemon in a private directory for each test and points both this process and the
 * registrars it starts at that daemon. The daemon picks its port and publishes it in a file. That
 * port then reaches this process through an environment variable and the registrars through
 * theirs, so the daemon has to be up before a registrar starts or a lookup is made. Tear-down
 * restores the settings and expects a clean exit.
 */
#include "mapper_fixture.h"

#include "mapper_call.h"

#include "platform/rpc/api.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace dmi::rpc::epm::test {

namespace {

std::vector<std::string> daemonArguments(const std::string &directory, const std::vector<std::string> &extra) {
    // Port 0 lets the system choose a free port, so that tests do not compete for a fixed one. The
    // port file tells which it was.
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
        // The wait serves as the pause between two looks at the file and also notices an early
        // exit. In that case, as after ten seconds, the port stays empty, which restartDaemon
        // checks.
        if (process_.wait(std::chrono::milliseconds(10))) return; // it failed to start
    }
}

bool MapperDaemon::stop() {
    process_.signal(SIGTERM);
    std::optional<int> status = process_.wait();
    // Death by a signal, a non-zero exit code and a timeout all count as failure.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void EndpointMapperTest::restartDaemon(const std::vector<std::string> &extraArguments) {
    if (daemon_) {
        EXPECT_TRUE(daemon_->stop());
    }
    // If the old file stayed, the constructor below would read the port of the stopped daemon and
    // return at once.
    std::remove((dir_.path() + "/port").c_str()); // the last daemon's
    daemon_ = std::make_unique<MapperDaemon>(dir_.path(), extraArguments);
    ASSERT_FALSE(daemon_->port().empty()) << "the daemon did not start; see " << dir_.path() << "/daemon.log";
    ::setenv("DMI_RPC_EPMAPPER_PORT", daemon_->port().c_str(), 1);
}

void EndpointMapperTest::SetUp() {
    ASSERT_FALSE(dir_.path().empty());
    restartDaemon();
    // A fatal assertion leaves just the function it is in, so a failure inside restartDaemon has
    // to be asked for here.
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
    // Empty when the test itself stopped the daemon and dropped it.
    if (daemon_) {
        EXPECT_TRUE(daemon_->stop()) << "the daemon must exit cleanly on SIGTERM";
    }
}

std::map<std::string, std::string> EndpointMapperTest::childEnvironment() const {
    return {{"DMI_RPC_LOCAL_DIR", dir_.path()},
            {"DMI_RPC_TCP_LISTEN", "loopback"},
            {"DMI_RPC_EPMAPPER_PORT", daemon_->port()}};
}

namespace {

Registrar startRegistrarProcess(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    Registrar r;
    r.process = std::make_unique<ChildProcess>(argv, env);
    // The registrar reports one item per line and ends with "ready". A registrar that exits early
    // or stays silent for ten seconds ends the loop too, and fields not reported keep their
    // initial values.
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

} // namespace

Registrar EndpointMapperTest::startRegistrar(std::map<std::string, std::string> extraEnv) {
    std::map<std::string, std::string> env = childEnvironment();
    // merge keeps names that are already present, so extra variables add to the three of the
    // fixture and do not replace them.
    env.merge(extraEnv);
    return startRegistrarProcess({EPM_REGISTRAR}, env);
}

bool EndpointMapperTest::canRunAs(const std::vector<std::string> &users) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return false;
    return std::all_of(users.begin(), users.end(), [](const std::string &u) { return ::getpwnam(u.c_str()); });
}

Registrar EndpointMapperTest::startRegistrarAs(const std::string &user) {
    const passwd *account = ::getpwnam(user.c_str());
    if (!account) {
        ADD_FAILURE() << "no user " << user;
        return {};
    }
    // Every user makes its own socket in the test's directory, as in /tmp.
    ::chmod(dir_.path().c_str(), 01777);
    // setpriv changes the user and then executes the registrar in the same process, so the pid
    // held here is the registrar's own.
    return startRegistrarProcess({"/usr/bin/setpriv", "--reuid=" + std::to_string(account->pw_uid),
                                  "--regid=" + std::to_string(account->pw_gid), "--clear-groups", EPM_REGISTRAR},
                                 childEnvironment());
}

RpcStatus whoAnswers(const char *stringBinding, std::uint32_t &pid, const rpc::SyntaxId &iface) {
    rpc::RPC_BINDING_HANDLE handle = nullptr;
    RpcStatus s = rpc::RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>(stringBinding), &handle);
    if (s != RPC_S_OK) return s;
    {
        // The inner block ends the call before the handle it uses is freed.
        rpc::ClientCall call(handle->binding, iface, 0);
        call.GetBuffer(0);
        s = call.Invoke();
        // The pid arrives as four octets, lowest first: D2 04 00 00 is 210 + 4 * 256 = 1234. The
        // last octet is made unsigned before the shift, as 0x80 or more moved up by 24 bits does
        // not fit an int. With any other reply size pid keeps the caller's value.
        if (s == RPC_S_OK && call.reply().size() == 4)
            pid = call.reply()[0] | call.reply()[1] << 8 | call.reply()[2] << 16 | std::uint32_t(call.reply()[3]) << 24;
    }
    rpc::RpcBindingFree(&handle);
    return s;
}

std::shared_ptr<rpc::Binding> EndpointMapperTest::tcpMapper() const {
    return std::make_shared<rpc::Binding>(rpc::BindingAddress{rpc::Protseq::Tcp, "", "127.0.0.1", daemon_->port(), ""});
}

std::vector<Tower> EndpointMapperTest::lookup(const rpc::SyntaxId &iface, std::uint32_t pageSize) {
    std::shared_ptr<rpc::Binding> mapper = tcpMapper();
    LookupRequest request{kMatchByInterface, std::nullopt, iface, kVersAll, {}, pageSize};
    std::vector<Tower> towers;
    // Each reply's handle goes into the next request to continue the listing, and a null handle
    // ends it. The limit of 50 pages stops a listing that would not end.
    for (int page = 0; page < 50; ++page) {
        LookupReply reply;
        EXPECT_EQ(callMapper(mapper, Opnum::Lookup, request, reply), RPC_S_OK);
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
