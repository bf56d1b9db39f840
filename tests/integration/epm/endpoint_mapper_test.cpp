// The daemon, the runtime's registration and its resolution across real processes and sockets.
#include "mapper_call.h"
#include "mapper_fixture.h"

#include "platform/epm/ep_registration.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/client_call.h"

#include "platform/epm/process_watch.h"

#include <signal.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace dmi::rpc::epm::test {
namespace {

// The result is sorted, so the tests can compare it without relying on the order in which the
// mapper lists its entries. An expected list of several endpoints has to be sorted as well.
std::vector<std::string> endpointsOf(const std::vector<Tower> &towers, Protseq protseq) {
    std::vector<std::string> out;
    for (const Tower &t : towers)
        if (t.protseq == protseq) out.push_back(t.endpoint());
    std::sort(out.begin(), out.end());
    return out;
}

// This process's TCP connections to `port` on this host.
int ConnectionsTo(const std::string &port) {
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for files, pipes and listening or unconnected sockets, and for the
        // descriptor that reads this directory. What passes is a connected socket, of which IPv4
        // ones to the port are counted.
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) continue;
        if (peer.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port) == std::stoi(port))
            ++count;
    }
    return count;
}

// Walks one registration through its life: listed by the mapper, resolved for both transports,
// withdrawn by the server, then withdrawn once more to see the error.
TEST_F(EndpointMapperTest, RegisterLookUpMapAndUnregisterAcrossProcesses) {
    Registrar server = startRegistrar();
    ASSERT_EQ(server.registered, RPC_S_OK) << server.text;
    std::vector<Tower> found = lookup(kWhoInterface.id);
    EXPECT_EQ(endpointsOf(found, Protseq::TcpIp), std::vector{server.tcp});
    EXPECT_EQ(endpointsOf(found, Protseq::LocalSocket), std::vector{server.local});
    for (const Tower &t : found) {
        EXPECT_EQ(t.interface.major, 1);
        EXPECT_EQ(t.interface.minor, 2);
        EXPECT_EQ(t.transferSyntax, kNdr20Syntax);
    }

    // The empty endpoint is what ResolveEndpoint has to supply. The local address needs no host
    // either.
    rpc::BindingAddress tcp{rpc::Protseq::Tcp, "", "127.0.0.1", "", ""};
    rpc::BindingAddress local{rpc::Protseq::Local, "", "", "", ""};
    std::string endpoint;
    ASSERT_EQ(ResolveEndpoint(tcp, kWhoInterface.id, rpc::Deadline::After(rpc::Millis(10000)), endpoint), RPC_S_OK);
    EXPECT_EQ(endpoint, server.tcp);
    ASSERT_EQ(ResolveEndpoint(local, kWhoInterface.id, rpc::Deadline::After(rpc::Millis(10000)), endpoint), RPC_S_OK);
    EXPECT_EQ(endpoint, server.local);
    // The server registered version 1.2. Asking for 1.3 must fail, since a server with a lower
    // minor version may lack operations the client expects.
    rpc::SyntaxId newer = kWhoInterface.id;
    newer.minor = 3;
    EXPECT_EQ(ResolveEndpoint(tcp, newer, rpc::Deadline::After(rpc::Millis(10000)), endpoint), EPT_S_NOT_REGISTERED)
        << "a client asking for a newer minor version than registered finds nothing";

    ASSERT_TRUE(server.process->writeLine("unregister"));
    EXPECT_EQ(server.process->readLine(), "unregistered 0");
    EXPECT_TRUE(lookup(kWhoInterface.id).empty());
    EXPECT_EQ(ResolveEndpoint(tcp, kWhoInterface.id, rpc::Deadline::After(rpc::Millis(10000)), endpoint),
              EPT_S_NOT_REGISTERED);
    // The first call removed the entries, so a repeat has nothing to remove and reports that
    // instead of succeeding quietly.
    ASSERT_TRUE(server.process->writeLine("unregister"));
    EXPECT_EQ(server.process->readLine(), "unregistered " + std::to_string(EPT_S_NOT_REGISTERED));
}

// Both servers offer the same interface and differ in their endpoints, so withdrawing one must
// leave the other's two entries in place and send new clients to it.
TEST_F(EndpointMapperTest, TwoProcessesRegisterTheSameInterfaceAndEachRemovesOnlyItsOwn) {
    Registrar first = startRegistrar();
    Registrar second = startRegistrar();
    ASSERT_EQ(first.registered, RPC_S_OK) << first.text;
    ASSERT_EQ(second.registered, RPC_S_OK) << second.text;
    std::vector<std::string> both{first.tcp, second.tcp};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(endpointsOf(lookup(kWhoInterface.id), Protseq::TcpIp), both);

    ASSERT_TRUE(first.process->writeLine("unregister"));
    EXPECT_EQ(first.process->readLine(), "unregistered 0");
    std::vector<Tower> left = lookup(kWhoInterface.id);
    EXPECT_EQ(endpointsOf(left, Protseq::TcpIp), std::vector{second.tcp});
    EXPECT_EQ(endpointsOf(left, Protseq::LocalSocket), std::vector{second.local});
    std::uint32_t pid = 0;
    ASSERT_EQ(whoAnswers("ncacn_ip_tcp:127.0.0.1", pid), RPC_S_OK);
    EXPECT_EQ(pid, static_cast<std::uint32_t>(second.process->pid()));
}

// Runs once for each way the daemon can watch processes. The registrars belong to the loop body,
// so those of the first round are gone before the second round restarts the daemon.
TEST_F(EndpointMapperTest, EntriesDieWithTheirProcessEvenUnderSigkill) {
    for (bool byProc : {false, true}) {
        SCOPED_TRACE(byProc ? "daemon watching through /proc" : "daemon watching through pidfds");
        if (byProc) restartDaemon({"--watch-by-proc"});
        Registrar killed = startRegistrar();
        Registrar exiting = startRegistrar();
        Registrar staying = startRegistrar();
        ASSERT_EQ(killed.registered, RPC_S_OK) << killed.text;
        ASSERT_EQ(exiting.registered, RPC_S_OK) << exiting.text;
        ASSERT_EQ(staying.registered, RPC_S_OK) << staying.text;
        // Three registrars with a TCP and a local entry each make six.
        ASSERT_EQ(lookup(kWhoInterface.id).size(), 6u);

        killed.process->signal(SIGKILL);
        // Waiting until the process is reaped matters, because the lookup below is made once,
        // without retrying: the entries of a dead process must already be missing from the first
        // answer.
        ASSERT_TRUE(killed.process->wait());
        exiting.process->closeStdin(); // exits without unregistering
        ASSERT_TRUE(exiting.process->wait());
        std::vector<Tower> left = lookup(kWhoInterface.id, 500);
        EXPECT_EQ(endpointsOf(left, Protseq::TcpIp), std::vector{staying.tcp});
        EXPECT_EQ(endpointsOf(left, Protseq::LocalSocket), std::vector{staying.local});
    }
}

TEST_F(EndpointMapperTest, BindingWithoutEndpointReachesTheServerFoundThroughTheMap) {
    Registrar server = startRegistrar();
    ASSERT_EQ(server.registered, RPC_S_OK) << server.text;
    auto expected = static_cast<std::uint32_t>(server.process->pid());

    // This handle is made without an endpoint and kept for the whole test, unlike those of
    // whoAnswers, which makes and frees one per call. That is what lets the end of the test tell a
    // resolved binding from a new one.
    rpc::RPC_BINDING_HANDLE tcp = nullptr;
    ASSERT_EQ(rpc::RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>("ncacn_ip_tcp:127.0.0.1"), &tcp),
              RPC_S_OK);
    auto callWho = [](rpc::RPC_BINDING_HANDLE h, std::uint32_t &pid) {
        rpc::ClientCall call(h->binding, kWhoInterface.id, 0);
        call.GetBuffer(0);
        RpcStatus s = call.Invoke();
        if (s == RPC_S_OK && call.reply().size() == 4) std::memcpy(&pid, call.reply().data(), 4);
        return s;
    };
    std::uint32_t pid = 0;
    ASSERT_EQ(callWho(tcp, pid), RPC_S_OK);
    EXPECT_EQ(pid, expected);
    std::uint32_t localPid = 0;
    ASSERT_EQ(whoAnswers("ncalrpc:", localPid), RPC_S_OK);
    EXPECT_EQ(localPid, expected);
    // The server is running, but nobody registered this interface, so the call ends at resolution
    // and returns the mapper's status.
    EXPECT_EQ(whoAnswers("ncacn_ip_tcp:127.0.0.1", pid, rpc::SyntaxId{*rpc::ParseUuid("00000000-1111-2222-3333-444444444444"), 1, 0}),
              EPT_S_NOT_REGISTERED);

    // With the mapper gone, the binding keeps the endpoint it resolved.
    ASSERT_TRUE(daemon_->stop());
    // A null daemon tells TearDown that there is nothing left to stop. From here on
    // startRegistrar, tcpMapper and lookup must not be used, as they read the daemon's port.
    daemon_.reset();
    // Cleared so that the value from the earlier call cannot satisfy the comparison below.
    pid = 0;
    EXPECT_EQ(callWho(tcp, pid), RPC_S_OK);
    EXPECT_EQ(pid, expected);
    rpc::RpcBindingFree(&tcp);
    EXPECT_NE(whoAnswers("ncacn_ip_tcp:127.0.0.1", pid), RPC_S_OK) << "a new binding has nobody to ask";
}

TEST_F(EndpointMapperTest, ResolvingAgainReusesOneConnectionToTheMapper) {
    Registrar server = startRegistrar();
    ASSERT_EQ(server.registered, RPC_S_OK) << server.text;
    std::uint32_t pid = 0;
    // Each round makes a new binding and so has to resolve again. Three rounds that each opened
    // and kept a connection would give a count of 3 below.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(whoAnswers("ncacn_ip_tcp:127.0.0.1", pid), RPC_S_OK);
    EXPECT_EQ(ConnectionsTo(daemon_->port()), 1) << "a connection and a bind to the mapper for every resolution";
}

TEST_F(EndpointMapperTest, WithoutAMapperRegistrationFailsAndSaysToStartOne) {
    // The variable points this registrar at a socket name where no mapper listens, while the
    // fixture's daemon keeps running. The registrar still starts and reports the status and the
    // error text.
    Registrar lonely = startRegistrar({{"DMI_RPC_EPMAPPER_SOCKET", "no-mapper-here"}});
    EXPECT_EQ(lonely.registered, EPT_S_CANT_PERFORM_OP);
    EXPECT_NE(lonely.text.find("no endpoint mapper answers"), std::string::npos) << lonely.text;
    EXPECT_NE(lonely.text.find("start one with 'dmi-epmapper'"), std::string::npos) << lonely.text;
}

TEST_F(EndpointMapperTest, ChangesOverTcpAreRefused) {
    // The entry is complete and properly encoded, so that the refusal comes from the way the
    // request arrived and not from its content.
    Tower t;
    t.interface = SyntaxId{*ParseUuid("6d3c9a1e-2b4f-4e8a-9c17-5f0e1d2c3b4a"), 1, 2};
    t.transferSyntax = kNdr20Syntax;
    t.protseq = Protseq::TcpIp;
    t.port = 4242;
    StatusReply reply;
    // The call itself succeeds; the refusal travels in the status of the reply, which is why the
    // two are checked separately.
    ASSERT_EQ(callMapper(tcpMapper(), Opnum::Insert, InsertRequest{{EntryRecord{Uuid{}, encodeTower(t), "remote"}}, false},
                         reply),
              RPC_S_OK);
    EXPECT_EQ(reply.status, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(lookup(kWhoInterface.id).empty());
}

} // namespace
} // namespace dmi::rpc::epm::test

namespace dmi::rpc::epm::test {
namespace {

// Does without the fixture, because this daemon detaches: the process started here exits at once,
// and the daemon has to be found through its pid file and port file.
TEST(EndpointMapperDaemon, DetachesWritesItsPidServesAndStopsOnSigterm) {
    TempDir dir;
    ChildProcess starter({EPM_DAEMON, "--daemon", "--pid-file", dir.path() + "/pid", "--port", "0", "--listen",
                          "loopback", "--local-dir", dir.path(), "--port-file", dir.path() + "/port"},
                         {});
    std::optional<int> status = starter.wait();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the starting process returns at once";

    auto readFile = [](const std::string &path) -> std::optional<std::string> {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream file(path);
            std::string line;
            // good() after getline means the newline was read and not just the end of the file.
            // With "1234" half written as "12", getline delivers "12" but sets end of file, and
            // the loop tries again.
            if (std::getline(file, line) && file.good() && !line.empty()) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    };
    std::optional<std::string> pidText = readFile(dir.path() + "/pid");
    std::optional<std::string> port = readFile(dir.path() + "/port");
    ASSERT_TRUE(pidText && port);
    auto pid = static_cast<pid_t>(std::stol(*pidText));
    ASSERT_TRUE(processStartTime(pid)) << "the detached daemon runs";

    LookupReply reply;
    ASSERT_EQ(callMapper(std::make_shared<rpc::Binding>(rpc::BindingAddress{rpc::Protseq::Tcp, "", "127.0.0.1", *port, ""}),
                         Opnum::Lookup, LookupRequest{}, reply),
              RPC_S_OK);
    EXPECT_EQ(reply.entries.size(), 2u) << "its own entries: TCP and the local socket";

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The daemon is not a child of this process and cannot be waited for, so its end is seen by
    // polling for its start time until none is found.
    while (processStartTime(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(processStartTime(pid)) << "SIGTERM ends it";
    EXPECT_FALSE(std::ifstream(dir.path() + "/pid").good()) << "and it removes its pid file";
    EXPECT_FALSE(std::ifstream(dir.path() + "/epmapper").good()) << "and its socket";
}

} // namespace
} // namespace dmi::rpc::epm::test
