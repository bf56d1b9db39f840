// Calls between our client and our server over both transports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <latch>
#include <thread>
#include <vector>

#include "platform/rpc/counters.h"
#include "test_support.h"

namespace dmi::rpc::test {
namespace {

// Runs real calls against an echo server in the same process, once per transport. A test calls
// Start to get a server and a binding to it, then makes calls through the binding and checks
// statuses, reply bytes, the pool's idle count and the process-wide counters. Settings that must
// apply from the beginning are changed before Start. Counters are compared with a value read
// earlier in the same test, because other tests add to them too.
class RpcCall : public ::testing::TestWithParam<Protseq> {
protected:
    // The binding's address comes from the running server, so the server has to be started first.
    void Start(unsigned maxCalls = 16) {
        server_ = StartEchoServer(GetParam(), maxCalls);
        ASSERT_NE(server_, nullptr);
        binding_ = BindingTo(*server_, GetParam());
        ASSERT_NE(binding_, nullptr);
    }
    // Declared first and so destroyed last: the binding and then the server go away while the
    // settings scope still exists.
    SettingsScope settings_;
    std::unique_ptr<Server> server_;
    BindingRef binding_;
};

// The i / 251 term keeps the bytes from repeating every 256. With seed 0, byte 0 is 0, while byte
// 256 is 7936 + 1, which truncates to 1. Fragments lost, repeated or put in the wrong order
// therefore change the data.
Octets Pattern(std::size_t n, unsigned seed) {
    Octets o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(i * 31 + seed + i / 251);
    return o;
}

TEST_P(RpcCall, EchoesMessagesOfEverySizeAcrossFragmentSizes) {
    struct Case {
        std::uint16_t fragment;
        std::size_t size;
    };
    // A request header takes 24 bytes, so a 64-byte fragment carries 40 bytes of data and a
    // 1432-byte one carries 1408. Sizes 39, 40 and 41 sit around that edge: 41 needs a second
    // fragment for its last byte. Size 0 covers a call with no data at all.
    const Case cases[] = {{64, 0}, {64, 1}, {64, 39}, {64, 40}, {64, 41}, {64, 5000},
                          {1432, 1408}, {1432, 1409}, {5840, 200000}, {65535, 3u << 20}};
    for (const Case &c : cases) {
        settings_.Change([&](Settings &s) { s.maxFragment = c.fragment; });
        Start();
        Octets in = Pattern(c.size, unsigned(c.size)), out;
        EXPECT_EQ(Call(binding_, kEcho, in, &out), RPC_S_OK) << c.fragment << "/" << c.size;
        EXPECT_EQ(out, in) << c.fragment << "/" << c.size;
        // Start creates the new server before its assignment drops the old one, so without this
        // reset two servers would overlap and the old one would live through the next settings
        // change.
        server_.reset();
    }
}

// Large messages on many threads at once: the buffers that calls keep for later ones, on both
// sides, never carry one call's octets into another's. (The sizes keep the requests one peer
// has in reassembly at once within the server's bound of two of the largest messages.)
TEST_P(RpcCall, LargeMessagesOnManyThreadsEachGetTheirOwnOctets) {
    Start(8);
    constexpr int kThreads = 8, kCalls = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const std::size_t size = std::size_t(70000) << ((t + i) % 5); // 68 KiB to 1.1 MiB
                Octets in = Pattern(size, unsigned(t * 100 + i)), out;
                const RpcStatus status = Call(binding_, kEcho, in, &out);
                if (status != RPC_S_OK || out != in) {
                    ++failures;
                    ADD_FAILURE() << "status " << status << ", " << size << " octets";
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

// A request in reassembly is held, and charged to its peer's share, as the octets its
// sender announced once they pass what doubling would give: twelve requests of 2.2 MB from one
// peer at once come to 26 MB, within the bound of two of the largest messages (32 MiB),
// where holding each in 4 MiB came to 48 MiB and some were refused.
TEST_P(RpcCall, RequestsInReassemblyAreChargedAsTheOctetsTheyHold) {
    Start(12);
    constexpr int kThreads = 12;
    std::atomic<int> failures{0};
    std::latch allAtOnce(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Octets in = Pattern(2200000, unsigned(t));
            allAtOnce.arrive_and_wait();
            if (const RpcStatus status = Call(binding_, kNull, in); status != RPC_S_OK) {
                ++failures;
                ADD_FAILURE() << "status " << status;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

TEST_P(RpcCall, ReplyCarriesItsDataRepresentation) {
    Start();
    ClientCall call(binding_, kEchoInterface.id, kAddOne);
    auto buf = call.GetBuffer(4);
    buf[0] = 41;
    call.SendReceive();
    // 0x10 in the first byte means little-endian integers and ASCII characters. The low byte
    // therefore comes first, and 41 + 1 gives 42 there without a carry into the other three.
    EXPECT_EQ(call.dataRep()[0], 0x10);
    ASSERT_EQ(call.reply().size(), 4u);
    EXPECT_EQ(call.reply()[0], 42);
}

// No two of the 640 requests are equal: where two lengths match, the seeds differ in their low
// byte. A reply handed to the wrong caller is therefore counted as a failure.
TEST_P(RpcCall, ConcurrentCallsOnOneBindingEachGetTheirOwnConnection) {
    Start(16);
    constexpr int kThreads = 16, kCalls = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Octets in = Pattern(std::size_t(100 + t * 7 + i), unsigned(t * 1000 + i)), out;
                if (Call(binding_, kEcho, in, &out) != RPC_S_OK || out != in) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // How many connections were opened depends on how far the calls overlapped, so only the bounds
    // are fixed: at least one, and no more than one per thread.
    EXPECT_GE(binding_->pool().idleCount(), 1u);
    EXPECT_LE(binding_->pool().idleCount(), std::size_t(kThreads));
}

TEST_P(RpcCall, BindingsToOneAddressShareIdleConnectionsThatCloseAfterTheirLifetime) {
    Start();
    // Short enough for the expiry wait below to end soon, yet long enough for the connection to be
    // still idle when it is first counted.
    settings_.Change([](Settings &s) { s.idleConnectionLifetime = Millis(200); });
    BindingRef other = BindingTo(*server_, GetParam());
    // Compares addresses: both bindings must use the very same pool object, or the counts below
    // would say nothing about sharing.
    ASSERT_EQ(&other->pool(), &binding_->pool());
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Call(binding_, kNull, {}), RPC_S_OK);
        ASSERT_EQ(Call(other, kNull, {}), RPC_S_OK);
    }
    EXPECT_EQ(binding_->pool().idleCount(), 1u) << "calls one after another share one connection";

    // Closed with no further call; bounded wait, no timing asserted.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (binding_->pool().idleCount() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(binding_->pool().idleCount(), 0u) << "an idle connection outlived its lifetime";
    EXPECT_EQ(Call(other, kNull, {}), RPC_S_OK) << "the next call opens a new one";
    EXPECT_EQ(binding_->pool().idleCount(), 1u);
}

TEST_P(RpcCall, SecondInterfaceOnAPooledConnectionIsBoundByAlterContext) {
    static constexpr ServerStub stubs[] = {EchoStub};
    // Static storage outlasts server_, which the fixture destroys only after the test body's
    // locals are gone; Register receives just a pointer. EchoStub is the only entry, so opnum 0
    // echoes on this interface.
    static const InterfaceSpec other{SyntaxId{*ParseUuid("0d7f5a2e-2b1c-4d3e-8f4a-5b6c7d8e9f01"), 3, 1}, stubs};
    Start();
    ASSERT_EQ(server_->interfaces().Register(&other), RPC_S_OK);
    Octets out;
    ASSERT_EQ(Call(binding_, kNull, {}, &out), RPC_S_OK);
    ASSERT_EQ(binding_->pool().idleCount(), 1u);
    // A client asking for minor version 0 of 3.1 is served; the pooled connection is reused.
    ASSERT_EQ(Call(binding_, 0, {1, 2, 3}, &out, SyntaxId{other.id.uuid, 3, 0}), RPC_S_OK);
    EXPECT_EQ(out, (Octets{1, 2, 3}));
    EXPECT_EQ(binding_->pool().idleCount(), 1u);
    // Goes back to the first interface, which must still be usable on the connection after the
    // second one was added.
    ASSERT_EQ(Call(binding_, kNull, {}, &out), RPC_S_OK);
    EXPECT_EQ(binding_->pool().idleCount(), 1u);
}

TEST_P(RpcCall, FaultsCarryTheStatusAndLeaveTheConnectionUsable) {
    Start();
    struct Case {
        std::uint16_t opnum;
        Octets request;
        SyntaxId iface;
        RpcStatus expected;
    };
    // Covers an opnum past the table, statuses raised by the handler, a request too short for its
    // argument (one byte where kAddOne takes four), a thrown exception and an interface version
    // that is not registered. Raised values come back unchanged, even one without a named
    // constant.
    const Case cases[] = {
        {99, {}, kEchoInterface.id, RPC_S_PROCNUM_OUT_OF_RANGE},
        {kRaise, U32(RPC_X_BAD_STUB_DATA), kEchoInterface.id, RPC_X_BAD_STUB_DATA},
        {kRaise, U32(ERROR_ACCESS_DENIED), kEchoInterface.id, ERROR_ACCESS_DENIED},
        {kRaise, U32(RPC_S_SERVER_TOO_BUSY), kEchoInterface.id, RPC_S_SERVER_TOO_BUSY},
        {kRaise, U32(0x0badc0de), kEchoInterface.id, 0x0badc0de},
        {kAddOne, {1}, kEchoInterface.id, RPC_X_BAD_STUB_DATA},
        {kThrow, {}, kEchoInterface.id, RPC_S_CALL_FAILED},
        {0, {}, kEchoVersion2, RPC_S_UNKNOWN_IF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Call(binding_, c.opnum, c.request, nullptr, c.iface), c.expected) << c.opnum;
        // An echo after each fault shows that no leftover bytes of the failed call are taken for
        // the next reply.
        Octets out;
        EXPECT_EQ(Call(binding_, kEcho, {7}, &out), RPC_S_OK);
        EXPECT_EQ(binding_->pool().idleCount(), 1u) << "fault on opnum " << c.opnum << " lost the connection";
    }
}

TEST_P(RpcCall, DeadPooledConnectionIsReplacedAndTheRequestSentOnce) {
    Start();
    ASSERT_EQ(Call(binding_, kNull, {}), RPC_S_OK);
    ASSERT_EQ(binding_->pool().idleCount(), 1u);
    // Taken before the server goes away, so that the new one can listen where the binding still
    // points.
    std::string endpoint = binding_->address().endpoint;
    server_.reset(); // closes the pooled connection's other end
    server_ = StartEchoServer(GetParam(), 16, endpoint);
    ASSERT_NE(server_, nullptr);
    // Read after the restart, so the difference counts the echo alone; a request sent again after
    // being received would make it 2.
    auto before = ReadCounters().callsReceived;
    Octets out;
    EXPECT_EQ(Call(binding_, kEcho, {9, 8}, &out), RPC_S_OK);
    EXPECT_EQ(out, (Octets{9, 8}));
    EXPECT_EQ(ReadCounters().callsReceived - before, 1u);
}

TEST_P(RpcCall, StopLetsCallsInFlightCompleteThenRefusesNewOnes) {
    Start(8);
    auto before = ReadCounters().callsReceived;
    int sleptBefore = g_sleepsDone;
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            // A separate binding per caller, built from the same address.
            BindingRef own = std::make_shared<Binding>(binding_->address());
            if (Call(own, kSleep, U32(300)) == RPC_S_OK) ++ok;
        });
    // Stopping earlier could refuse a call that had not arrived yet, and the count of four would
    // fail.
    ASSERT_TRUE(Eventually([&] { return ReadCounters().callsReceived - before >= 4; }));
    ASSERT_EQ(server_->StopListening(), RPC_S_OK);
    EXPECT_EQ(server_->WaitForStop(), RPC_S_OK);
    // Checked before the joins, so it is WaitForStop that is shown to wait for the calls, not the
    // joining of the threads.
    EXPECT_EQ(g_sleepsDone - sleptBefore, 4); // every call had completed when the wait returned
    for (auto &t : callers) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_FALSE(server_->listening());
    EXPECT_EQ(Call(binding_, kNull, {}), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(server_->StopListening(), RPC_S_NOT_LISTENING);
    // Listening again serves on the same endpoint.
    ASSERT_EQ(server_->Listen(1, 4), RPC_S_OK);
    EXPECT_EQ(Call(binding_, kNull, {}), RPC_S_OK);
}

// A stopped server keeps its TCP port, refusing callers on it, so that listening again finds
// it free: released, it could be taken meanwhile (a caller's connection took it as its own
// local port once, and the restart failed with RPC_S_DUPLICATE_ENDPOINT).
TEST(RpcServerRestart, AStoppedServerKeepsItsPortAndListensOnItAgain) {
    SettingsScope settings;
    std::unique_ptr<Server> server = StartEchoServer(Protseq::Tcp, 4);
    ASSERT_NE(server, nullptr);
    BindingRef binding = BindingTo(*server, Protseq::Tcp);
    ASSERT_NE(binding, nullptr);
    ASSERT_EQ(server->StopListening(), RPC_S_OK);
    ASSERT_EQ(server->WaitForStop(), RPC_S_OK);
    Socket other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::stoi(binding->address().endpoint)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other.fd(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "the port was free to take";
    EXPECT_EQ(Call(binding, kNull, {}), RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(server->Listen(1, 4), RPC_S_OK);
    EXPECT_EQ(Call(binding, kNull, {}), RPC_S_OK);
}

TEST_P(RpcCall, ACallerInATightLoopLeavesTheThreadToOthersAndToAStop) {
    Start(1); // one call thread for every connection
    std::atomic<bool> stop{false};
    std::atomic<int> looped{0};
    std::thread busy([&] {
        BindingRef own = std::make_shared<Binding>(binding_->address());
        while (!stop && Call(own, kNull, {}) == RPC_S_OK) ++looped;
    });
    ASSERT_TRUE(Eventually([&] { return looped > 100; }));
    // Another connection of the same thread is served while the first one keeps calling.
    for (int i = 0; i < 3; ++i) {
        // The count must grow after the echo, which shows that serving one connection did not shut
        // out the other.
        int before = looped;
        Octets out;
        EXPECT_EQ(Call(binding_, kEcho, {std::uint8_t(i)}, &out), RPC_S_OK);
        EXPECT_EQ(out, (Octets{std::uint8_t(i)}));
        EXPECT_TRUE(Eventually([&] { return looped > before; })) << "the looping caller stopped";
    }
    // And a stop ends while it still calls.
    auto stopped = std::async(std::launch::async, [&] {
        server_->StopListening();
        return server_->WaitForStop();
    });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Ends the loop even if its calls were still succeeding; otherwise the join could hang.
    stop = true;
    busy.join();
    // The wait finds the stop still running, or already done when the looping call was the
    // last one in flight.
    const RpcStatus status = stopped.get();
    EXPECT_TRUE(status == RPC_S_OK || status == RPC_S_NOT_LISTENING) << status;
    EXPECT_FALSE(server_->listening());
}

TEST_P(RpcCall, CallsBeyondThePoolAndItsQueueAreRefusedAsTooBusy) {
    // With no queue and a single call thread, a second call has nowhere to wait while the first
    // one sleeps.
    settings_.Change([](Settings &s) { s.callQueue = 0; });
    Start(1);
    auto before = ReadCounters().callsReceived;
    std::thread slow([&] { EXPECT_EQ(Call(std::make_shared<Binding>(binding_->address()), kSleep, U32(500)), RPC_S_OK); });
    // Without this wait the null call could reach the thread first, and the sleeping call would be
    // the one refused.
    ASSERT_TRUE(Eventually([&] { return ReadCounters().callsReceived - before >= 1; }));
    EXPECT_EQ(Call(binding_, kNull, {}), RPC_S_SERVER_TOO_BUSY);
    slow.join();
    EXPECT_EQ(Call(binding_, kNull, {}), RPC_S_OK);
}

TEST_P(RpcCall, CallScopedMemoryIsAlignedAndGivenBackAfterEachCall) {
    Start();
    // Repeated on one server, so later rounds run after earlier calls have ended. The requested
    // count has to come back each time.
    for (int round = 0; round < 3; ++round) {
        Octets out;
        ASSERT_EQ(Call(binding_, kArena, U32(2000), &out), RPC_S_OK);
        EXPECT_EQ(out, U32(2000));
    }
}

TEST(RpcPeerAddress, AnIpv4CallerOfAnIpv6SocketIsReportedAsIpv4) {
    SettingsScope settings;
    settings.Change([](Settings &s) { s.tcpListen = "::ffff:127.0.0.1"; });
    auto server = StartEchoServer(Protseq::Tcp);
    ASSERT_NE(server, nullptr);
    BindingAddress a = server->Bindings().at(0);
    a.host = "127.0.0.1";
    Octets out;
    ASSERT_EQ(Call(std::make_shared<Binding>(a), kPeer, {}, &out), RPC_S_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), "127.0.0.1");
}

// The suffixes become part of the test names, so they must be unique and free of punctuation.
// RpcPeerAddress is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Transports, RpcCall, ::testing::Values(Protseq::Tcp, Protseq::Local),
                         [](const auto &info) { return info.param == Protseq::Tcp ? "Tcp" : "Local"; });

} // namespace
} // namespace dmi::rpc::test
