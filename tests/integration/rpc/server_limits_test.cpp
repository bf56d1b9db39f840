// The server against bad or hostile peers: every one gets a fault or a closed connection
// within the limits, and everyone else is still served.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/pdu.h"
#include "test_support.h"

namespace dmi::rpc::test {
namespace {

class RpcServerLimits : public ::testing::Test {
protected:
    void Start() {
        server_ = StartEchoServer(Protseq::Tcp, 4);
        ASSERT_NE(server_, nullptr);
        binding_ = BindingTo(*server_, Protseq::Tcp);
        port_ = binding_->address().endpoint;
    }
    void ExpectStillServing() {
        Octets out;
        EXPECT_EQ(Call(std::make_shared<Binding>(binding_->address()), kEcho, {5, 6}, &out), RPC_S_OK);
        EXPECT_EQ(out, (Octets{5, 6}));
    }
    SettingsScope settings_;
    std::unique_ptr<Server> server_;
    BindingRef binding_;
    std::string port_;
};

Octets Bind(std::uint16_t frag = 5840, std::uint32_t callId = 1) {
    Octets out;
    AppendBind(out, PduType::Bind, callId, {frag, frag, 0, {{0, kEchoInterface.id, {kNdr20Syntax}}}});
    return out;
}

Octets Request(std::uint8_t flags, std::size_t stub, std::uint32_t callId = 2, std::uint16_t opnum = kEcho) {
    Octets out;
    AppendRequest(out, callId, flags, 0, 0, opnum, Octets(stub, 0x11));
    return out;
}

Octets Concat(std::initializer_list<Octets> parts) {
    Octets all;
    for (const Octets &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The lines a server reports, for a test to read from its own thread.
class Reports {
public:
    explicit Reports(Server &server) {
        server.SetReport([this](const std::string &line) {
            std::lock_guard g(mutex_);
            lines_.push_back(line);
        });
    }
    std::vector<std::string> lines() const {
        std::lock_guard g(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every descriptor this process may open is open while it lives: the server's next accept
// fails for want of one.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = rlim_t(::dup(0)) + 64; // the first free one, and room the fillers take
        ::close(int(low.rlim_cur - 64));
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    }
    // Gives `count` descriptors back for the process to use.
    void Free(std::size_t count) {
        for (; count > 0 && !fillers_.empty(); --count) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : fillers_) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

bool ConnectTcp(int fd, const std::string &port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// A connection from `source`, one of the loopback addresses, as a peer of its own.
Socket ConnectedFrom(const char *source, const std::string &port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !ConnectTcp(s.fd(), port)) return Socket();
    return s;
}

Socket BoundFrom(const char *source, const std::string &port) {
    Socket s = ConnectedFrom(source, port);
    if (!s) return s;
    SendOctets(s.fd(), Bind());
    if (ReadPdu(s.fd()).empty()) return Socket();
    return s;
}

// The status of a fault, or 0 for any other PDU.
std::uint32_t FaultStatusOf(const Octets &pdu) {
    if (pdu.size() < 28 || pdu[2] != std::uint8_t(PduType::Fault)) return 0;
    return pdu[24] | pdu[25] << 8 | pdu[26] << 16 | std::uint32_t(pdu[27]) << 24;
}

// The first fragment of a request that announces `hint` octets and sends `stub` of them.
Octets FirstOf(std::uint32_t hint, std::size_t stub, std::uint32_t callId = 2) {
    Octets out;
    AppendRequest(out, callId, pfc::kFirstFrag, hint, 0, kEcho, Octets(stub, 0x22));
    return out;
}

Octets LastOf(std::size_t stub, std::uint32_t callId = 2) {
    Octets out;
    AppendRequest(out, callId, pfc::kLastFrag, 0, 0, kEcho, Octets(stub, 0x33));
    return out;
}

TEST_F(RpcServerLimits, MalformedInputClosesTheConnectionAndNobodyElseNotices) {
    settings_.Change([](Settings &s) { s.maxFragment = 1432; });
    Start();
    Octets badVersion = Bind();
    badVersion[0] = 4;
    Octets shortFragLength = Bind();
    shortFragLength[8] = 10;
    Octets hugeFragment = Bind();
    hugeFragment[8] = 0xff, hugeFragment[9] = 0xff;
    Octets authTooLong = Bind();
    authTooLong[10] = 0xf0;
    Octets truncatedContexts = Bind();
    truncatedContexts[24] = 9; // nine contexts announced, one present
    Octets secondFirst = Concat({Bind(), Request(pfc::kFirstFrag, 8), Request(pfc::kFirstFrag, 8, 3)});
    Octets strayMiddle = Concat({Bind(), Request(0, 8)});
    Octets responseFromClient = Bind();
    responseFromClient[2] = std::uint8_t(PduType::Response);
    const std::pair<const char *, Octets> cases[] = {
        {"garbage", Octets(64, 0xa5)},
        {"protocol version 4", badVersion},
        {"fragment length below the header", shortFragLength},
        {"fragment beyond the largest accepted", hugeFragment},
        {"authentication trailer longer than the fragment", authTooLong},
        {"context list longer than the PDU", truncatedContexts},
        {"request before any bind", Request(pfc::kFirstFrag | pfc::kLastFrag, 8)},
        {"a second call starts before the first ends", secondFirst},
        {"a middle fragment with no first", strayMiddle},
        {"a response sent to the server", responseFromClient},
        {"a second bind", Concat({Bind(), Bind(5840, 2)})},
    };
    auto closedBefore = ReadCounters().connectionsClosedForErrors;
    for (const auto &[what, bytes] : cases) {
        Socket s = ConnectRawTcp(port_);
        ASSERT_TRUE(s);
        SendOctets(s.fd(), bytes);
        Octets reply;
        EXPECT_TRUE(ReadUntilClosed(s.fd(), reply, 4096)) << what;
    }
    EXPECT_EQ(ReadCounters().connectionsClosedForErrors - closedBefore, std::size(cases));
    ExpectStillServing();
}

TEST_F(RpcServerLimits, RequestsPastTheMessageLimitGetAFaultAndTheConnectionGoesOn) {
    settings_.Change([](Settings &s) { s.maxMessage = 4096; });
    Start();
    EXPECT_EQ(Call(binding_, kEcho, Octets(100000, 1)), ERROR_NOT_ENOUGH_SERVER_MEMORY);
    EXPECT_EQ(binding_->pool().idleCount(), 1u);
    Octets out;
    EXPECT_EQ(Call(binding_, kEcho, Octets(4000, 2), &out), RPC_S_OK);
    EXPECT_EQ(out.size(), 4000u);
}

TEST_F(RpcServerLimits, BindsAskingForAuthenticationAreRefused) {
    Start();
    Octets bind = Bind();
    // Append an auth verifier header (type 10, level 2) and 16 octets of credentials.
    Octets trailer = {10, 2, 0, 0, 0, 0, 0, 0};
    trailer.resize(8 + 16, 0x42);
    bind.insert(bind.end(), trailer.begin(), trailer.end());
    bind[8] = std::uint8_t(bind.size());
    bind[10] = 16;
    auto rejected = ReadCounters().bindsRejected;
    Socket s = ConnectRawTcp(port_);
    SendOctets(s.fd(), bind);
    Octets nak = ReadPdu(s.fd());
    ASSERT_GE(nak.size(), 18u);
    EXPECT_EQ(nak[2], std::uint8_t(PduType::BindNak));
    EXPECT_EQ(nak[16] | nak[17] << 8, bindnak::kAuthenticationTypeNotRecognized);
    EXPECT_EQ(ReadCounters().bindsRejected - rejected, 1u);
}

TEST_F(RpcServerLimits, PastTheConnectionLimitBusyOnesStayIdleOnesMakeRoomAndLocalCallersNeverWait) {
    settings_.Change([](Settings &s) { s.maxConnections = 2; });
    Start();
    ASSERT_EQ(server_->UseProtseqEndpoint(Protseq::Local, ""), RPC_S_OK);
    auto rejected = ReadCounters().connectionsRejected;
    Socket a = BoundFrom("127.0.0.1", port_), b = BoundFrom("127.0.0.1", port_);
    ASSERT_TRUE(a && b);
    for (const Socket *s : {&a, &b}) {
        Octets sleep;
        AppendRequest(sleep, 2, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, kSleep, U32(500));
        SendOctets(s->fd(), sleep);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Socket c = ConnectRawTcp(port_);
    Octets got;
    EXPECT_TRUE(ReadUntilClosed(c.fd(), got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ReadCounters().connectionsRejected - rejected, 1u) << "refused while both are in calls";
    Octets out;
    EXPECT_EQ(Call(BindingTo(*server_, Protseq::Local), kEcho, {7}, &out), RPC_S_OK) << "the local socket has room of its own";

    for (const Socket *s : {&a, &b}) ASSERT_FALSE(ReadPdu(s->fd()).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // both idle now, their threads gone back to waiting
    ExpectStillServing(); // one of them makes room
    EXPECT_TRUE(ReadUntilClosed(a.fd(), got) || ReadUntilClosed(b.fd(), got));
}

// Under a flood of connections the server accepts faster than it reads, so a newcomer's bind
// may still wait in its socket while later connections are accepted: the flood must turn over
// its own connections, not the newcomer's.
TEST_F(RpcServerLimits, AFloodFromOneAddressMakesRoomFromItsOwnConnections) {
    settings_.Change([](Settings &s) { s.maxConnections = 8; });
    Start();
    auto rejected = ReadCounters().connectionsRejected;
    std::vector<Socket> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(ConnectedFrom("127.0.0.2", port_));
    Socket newcomer = ConnectedFrom("127.0.0.3", port_); // its bind not read yet
    ASSERT_TRUE(newcomer);
    for (int i = 0; i < 24; ++i) flood.push_back(ConnectedFrom("127.0.0.2", port_));
    ASSERT_TRUE(Eventually([&] { return ReadCounters().connectionsRejected - rejected >= 25; }));
    SendOctets(newcomer.fd(), Bind());
    EXPECT_FALSE(ReadPdu(newcomer.fd()).empty()) << "the newcomer was closed to make room for the flood";
    ExpectStillServing();
}

// Making room past the limit while peers come and go: the connections it counts may be
// closed and freed by their call threads meanwhile (a sanitizer run tells).
TEST_F(RpcServerLimits, RoomIsMadeWhilePeersComeAndGo) {
    settings_.Change([](Settings &s) { s.maxConnections = 8; });
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> peers;
    for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"})
        peers.emplace_back([&, source] {
            while (!stop) {
                std::vector<Socket> held;
                for (int i = 0; i < 6; ++i) held.push_back(ConnectedFrom(source, port_));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    stop = true;
    for (std::thread &t : peers) t.join();
    ExpectStillServing();
}

TEST_F(RpcServerLimits, OnePeerTakesAtMostHalfTheQueueOfCallsWaitingForAThread) {
    settings_.Change([](Settings &s) { s.callQueue = 8; });
    Start();
    std::vector<Socket> sleepers, flood;
    for (int i = 0; i < 4; ++i) { // every call thread in a long call
        sleepers.push_back(BoundFrom("127.0.0.2", port_));
        Octets sleep;
        AppendRequest(sleep, 2, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, kSleep, U32(800));
        SendOctets(sleepers.back().fd(), sleep);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int i = 0; i < 8; ++i) {
        flood.push_back(BoundFrom("127.0.0.2", port_));
        SendOctets(flood.back().fd(), Request(pfc::kFirstFrag | pfc::kLastFrag, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Socket other = BoundFrom("127.0.0.3", port_);
    ASSERT_TRUE(other);
    SendOctets(other.fd(), Request(pfc::kFirstFrag | pfc::kLastFrag, 1));
    Octets reply = ReadPdu(other.fd());
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], std::uint8_t(PduType::Response)) << "refused with " << std::hex << FaultStatusOf(reply);
    int refused = 0;
    for (Socket &f : flood) refused += FaultStatusOf(ReadPdu(f.fd())) == nca::kServerTooBusy;
    EXPECT_EQ(refused, 4);
}

// Calls sent ahead on one connection by a peer that reads no reply: only those until the
// first reply backs up are run; the rest wait for the peer to read, and none is lost.
TEST_F(RpcServerLimits, CallsSentAheadWaitWhileTheirPeerLeavesARepliesUnread) {
    Start();
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(ConnectTcp(s.fd(), port_));
    SendOctets(s.fd(), Bind());
    ASSERT_FALSE(ReadPdu(s.fd()).empty());
    constexpr int kCalls = 24;
    constexpr std::uint32_t kReply = 1u << 20; // the kernel takes a few MiB of what a peer leaves unread
    Octets ahead;
    for (int i = 0; i < kCalls; ++i)
        AppendRequest(ahead, std::uint32_t(10 + i), pfc::kFirstFrag | pfc::kLastFrag, 4, 0, kBulk, U32(kReply));
    const int before = g_bulkRuns;
    SendOctets(s.fd(), ahead);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(g_bulkRuns - before, 8) << "calls run for a peer that reads none of their replies";
    ExpectStillServing();
    std::vector<std::uint32_t> answered;
    while (answered.size() < kCalls) {
        Octets pdu = ReadPdu(s.fd());
        ASSERT_GE(pdu.size(), 16u) << "after " << answered.size() << " replies";
        ASSERT_EQ(pdu[2], std::uint8_t(PduType::Response));
        if (pdu[3] & pfc::kLastFrag) answered.push_back(pdu[12] | pdu[13] << 8);
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answered[i], std::uint32_t(10 + i));
}

// Calls sent ahead on one connection take turns with the calls of other connections: a peer
// that pipelines long calls does not keep a thread from anyone else's.
TEST_F(RpcServerLimits, CallsSentAheadTakeTurnsWithOtherConnections) {
    server_ = StartEchoServer(Protseq::Tcp, 1);
    ASSERT_NE(server_, nullptr);
    port_ = BindingTo(*server_, Protseq::Tcp)->address().endpoint;
    Socket ahead = BoundFrom("127.0.0.2", port_), other = BoundFrom("127.0.0.3", port_);
    ASSERT_TRUE(ahead && other);
    constexpr int kCalls = 30;
    Octets sleeps;
    for (int i = 0; i < kCalls; ++i)
        AppendRequest(sleeps, std::uint32_t(10 + i), pfc::kFirstFrag | pfc::kLastFrag, 4, 0, kSleep, U32(20));
    const int before = g_sleepsDone;
    SendOctets(ahead.fd(), sleeps);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SendOctets(other.fd(), Request(pfc::kFirstFrag | pfc::kLastFrag, 1));
    Octets reply = ReadPdu(other.fd());
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], std::uint8_t(PduType::Response));
    EXPECT_LE(g_sleepsDone - before, 5) << "the other connection waited for the calls sent ahead";
    for (int i = 0; i < kCalls; ++i) {
        Octets pdu = ReadPdu(ahead.fd());
        ASSERT_GE(pdu.size(), 16u) << "after " << i << " replies";
        EXPECT_EQ(pdu[12] | pdu[13] << 8, 10 + i);
    }
}

TEST_F(RpcServerLimits, APeerThatTricklesOctetsIsClosedAtTheFragmentDeadline) {
    settings_.Change([](Settings &s) { s.serverIdleTimeout = Millis(400); });
    Start();
    Socket s = ConnectRawTcp(port_);
    const Octets bind = Bind();
    bool closed = false;
    for (std::size_t i = 0; i + 1 < bind.size() && !closed; ++i) { // the bind never completes
        SendOctets(s.fd(), {bind[i]});
        pollfd p{s.fd(), POLLIN, 0};
        closed = ::poll(&p, 1, 100) == 1 && ::recv(s.fd(), nullptr, 0, MSG_DONTWAIT) <= 0 &&
                 ::recv(s.fd(), &p, 1, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(closed) << "one octet every 100 ms kept it open";
    ExpectStillServing();
}

TEST_F(RpcServerLimits, AStalledHalfPduIsClosedAfterTheIdleTime) {
    settings_.Change([](Settings &s) { s.serverIdleTimeout = Millis(200); });
    Start();
    Socket s = ConnectRawTcp(port_);
    Octets bind = Bind();
    bind.resize(20);
    SendOctets(s.fd(), bind);
    Octets got;
    EXPECT_TRUE(ReadUntilClosed(s.fd(), got));
    ExpectStillServing();
}

TEST_F(RpcServerLimits, OrphanedCallsGetNoReply) {
    Start();
    Socket s = ConnectRawTcp(port_);
    SendOctets(s.fd(), Bind());
    ASSERT_FALSE(ReadPdu(s.fd()).empty());
    Octets sleep;
    AppendRequest(sleep, 2, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, kSleep, U32(200));
    Octets orphan;
    AppendHeaderOnly(orphan, PduType::Orphaned, 2, pfc::kFirstFrag | pfc::kLastFrag);
    SendOctets(s.fd(), Concat({sleep, orphan, Request(pfc::kFirstFrag | pfc::kLastFrag, 3, 3)}));
    Octets reply = ReadPdu(s.fd());
    ASSERT_GE(reply.size(), 16u);
    EXPECT_EQ(reply[2], std::uint8_t(PduType::Response));
    EXPECT_EQ(reply[12], 3) << "the orphaned call 2 was answered";
}

TEST_F(RpcServerLimits, OutOfDescriptorsItPausesAcceptingSaysSoOnceAndServesItsConnections) {
    Start();
    Reports reports(*server_);
    Socket open = ConnectRawTcp(port_);
    SendOctets(open.fd(), Bind());
    ASSERT_FALSE(ReadPdu(open.fd()).empty());
    // One call first: the sanitizers check an object's type the first time with a pipe of
    // their own, which they could not open once the descriptors are gone.
    SendOctets(open.fd(), Request(pfc::kFirstFrag | pfc::kLastFrag, 8));
    ASSERT_FALSE(ReadPdu(open.fd()).empty());
    Socket waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); // made while there are descriptors
    auto failedBefore = ReadCounters().acceptsFailed;
    {
        DescriptorsUsedUp none;
        ASSERT_TRUE(ConnectTcp(waiting.fd(), port_)); // the kernel completes it; the server cannot take it
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        SendOctets(open.fd(), Request(pfc::kFirstFrag | pfc::kLastFrag, 8));
        Octets reply = ReadPdu(open.fd());
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(reply[2], std::uint8_t(PduType::Response));
        auto failed = ReadCounters().acceptsFailed - failedBefore;
        EXPECT_GE(failed, 1u);
        EXPECT_LE(failed, 10u) << "retried in a loop instead of pausing";
        EXPECT_EQ(reports.lines().size(), 1u);
    }
    SendOctets(waiting.fd(), Bind());
    Octets ack = ReadPdu(waiting.fd());
    ASSERT_GE(ack.size(), 3u);
    EXPECT_EQ(ack[2], std::uint8_t(PduType::BindAck));
    auto lines = reports.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("again"), std::string::npos) << lines[1];
}

TEST_F(RpcServerLimits, ListeningShortOfDescriptorsForItsThreadsFailsAndMayBeTriedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own to check a program with none";
#endif
    Server server;
    ASSERT_EQ(server.UseProtseqEndpoint(Protseq::Tcp, ""), RPC_S_OK);
    ASSERT_EQ(server.interfaces().Register(&kEchoInterface), RPC_S_OK);
    // The thread that listens is made first: making a thread may itself take a descriptor.
    std::promise<void> go;
    std::future<RpcStatus> listened = std::async(std::launch::async, [&server, started = go.get_future()]() mutable {
        started.wait();
        return server.Listen(1, 8);
    });
    bool ended = false;
    {
        DescriptorsUsedUp none;
        none.Free(1); // the loop's event set takes it; no call thread gets its two
        go.set_value();
        ended = listened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    ASSERT_TRUE(ended) << "Listen never returned";
    EXPECT_NE(listened.get(), RPC_S_OK);
    EXPECT_EQ(server.Listen(1, 8), RPC_S_OK) << "once there are descriptors again";
    server.StopListening();
    server.WaitForStop();
}

TEST_F(RpcServerLimits, RequestsBeingReassembledShareABudgetInAllAndPerPeer) {
    // Held at most: two of the largest requests per peer, eight in all.
    constexpr std::uint32_t kLargest = 64 * 1024;
    settings_.Change([](Settings &s) { s.maxMessage = kLargest; });
    Start();
    auto started = [&](const char *peer) {
        Socket s = BoundFrom(peer, port_);
        if (s) SendOctets(s.fd(), FirstOf(kLargest, 1024));
        return s;
    };
    auto firstFragments = ReadCounters().pdusReceived;
    auto echoFrom = [&](const char *peer) {
        Socket s = BoundFrom(peer, port_);
        SendOctets(s.fd(), Concat({FirstOf(4096, 2048), LastOf(2048)}));
        Octets reply = ReadPdu(s.fd());
        return reply.size() > 2 && reply[2] == std::uint8_t(PduType::Response) ? 0u : FaultStatusOf(reply);
    };
    std::vector<Socket> held;
    for (const char *peer : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 2; ++i) held.push_back(started(peer));
    for (const Socket &s : held) ASSERT_TRUE(s);
    // Every held request takes its room before the first echo asks for some: on a loaded
    // machine an echo could otherwise take the room of the last of them.
    ASSERT_TRUE(Eventually([&] { return ReadCounters().pdusReceived - firstFragments >= 16; })); // 8 binds, 8 fragments
    ASSERT_TRUE(Eventually([&] { return echoFrom("127.0.0.6") != 0; }));
    EXPECT_EQ(echoFrom("127.0.0.6"), nca::kRemoteNoMemory) << "past the budget of the whole server";

    held.pop_back(), held.pop_back(); // 127.0.0.5 gone: its share comes back
    EXPECT_TRUE(Eventually([&] { return echoFrom("127.0.0.6") == 0; }));
    EXPECT_EQ(echoFrom("127.0.0.2"), nca::kRemoteNoMemory) << "past the peer's share";

    SendOctets(held[0].fd(), LastOf(1024)); // a call of 127.0.0.2 ends
    Octets reply = ReadPdu(held[0].fd());
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply[2], std::uint8_t(PduType::Response));
    EXPECT_TRUE(Eventually([&] { return echoFrom("127.0.0.2") == 0; }));
}

TEST_F(RpcServerLimits, PeersThatDoNotReadTheirRepliesHoldNoCallThreadAndAreCutOff) {
    // Before, a reply waited up to the idle time for its peer, holding its call thread.
    settings_.Change([](Settings &s) {
        s.serverIdleTimeout = Millis(3000);
        s.callTimeout = Millis(1500);
    });
    Start();
    Octets request; // its reply is more than the kernel holds between the two ends
    AppendRequestFragments(request, 2, 0, kEcho, 5840, Octets(6 << 20, 0x44));
    std::vector<Socket> deaf;
    for (int i = 0; i < 8; ++i) {
        std::string peer = "127.0.0." + std::to_string(10 + i);
        deaf.push_back(BoundFrom(peer.c_str(), port_));
        ASSERT_TRUE(deaf.back());
        int small = 4096;
        setsockopt(deaf.back().fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(::send(deaf.back().fd(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    ExpectStillServing();
    Octets out;
    EXPECT_EQ(Call(BindingTo(*server_, Protseq::Tcp), kEcho, Octets(100000, 9), &out), RPC_S_OK);
    for (const Socket &s : deaf) { // cut off, its reply unread
        pollfd p{s.fd(), POLLRDHUP, 0};
        EXPECT_TRUE(Eventually([&] { return ::poll(&p, 1, 0) == 1; }));
    }
}

} // namespace
} // namespace dmi::rpc::test
