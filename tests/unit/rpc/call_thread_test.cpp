// A real server on loopback with a single call thread, which then holds every connection:
// how it shares itself between one that calls without a pause and one that calls now and then.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/rpc/client_call.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

void Echo(ServerCall &call) {
    auto out = call.GetReplyBuffer(call.request().size());
    std::copy(call.request().begin(), call.request().end(), out.begin());
}
constexpr ServerStub kStubs[] = {Echo};
const InterfaceSpec kIface{SyntaxId{*ParseUuid("0c6b2f4e-8d1a-4b7e-a3c5-27f90e1d4b86"), 1, 0}, kStubs};

RpcStatus Call(const BindingRef &binding) {
    ClientCall call(binding, kIface.id, 0);
    auto buffer = call.GetBuffer(4);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(7));
    RpcStatus s = call.Invoke();
    if (s == RPC_S_OK && (call.reply().size() != 4 || call.reply()[0] != 7)) return RPC_S_CALL_FAILED;
    return s;
}

BindingRef BindingOf(const Server &server, Protseq p) {
    for (BindingAddress b : server.Bindings())
        if (b.protseq == p && (p == Protseq::Local || b.host == "127.0.0.1")) return std::make_shared<Binding>(b);
    return nullptr;
}

// The thread waits on the busy connection alone while the other is quiet, and must still
// come back to the other soon once it calls: each of its calls is answered within a bound
// far below the time the busy caller goes on calling.
TEST(RpcCallThread, ACallerWithoutPauseLeavesTheThreadsOtherConnectionsTheirTurn) {
    const Settings saved = CurrentSettings();
    char pattern[] = "/tmp/dmi-call-thread-test-XXXXXX";
    const std::string directory = ::mkdtemp(pattern);
    Settings s = saved;
    s.tcpListen = "loopback";
    s.localDirectory = directory;
    SetSettings(s);
    {
        Server server;
        server.interfaces().Register(&kIface);
        ASSERT_EQ(server.UseProtseqEndpoint(Protseq::Tcp, "0"), RPC_S_OK);
        ASSERT_EQ(server.UseProtseqEndpoint(Protseq::Local, "turns"), RPC_S_OK);
        ASSERT_EQ(server.Listen(1, 1), RPC_S_OK);
        BindingRef busy = BindingOf(server, Protseq::Tcp), other = BindingOf(server, Protseq::Local);
        ASSERT_TRUE(busy && other);
        ASSERT_EQ(Call(other), RPC_S_OK); // its connection is open, and then quiet

        std::atomic<bool> done{false};
        std::atomic<int> calls{0}, failures{0};
        std::thread caller([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done && std::chrono::steady_clock::now() < until) {
                if (Call(busy) != RPC_S_OK) ++failures;
                ++calls;
            }
        });
        while (calls < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // quiet again meanwhile
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Call(other), RPC_S_OK);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
                << "call " << i << " of the quiet connection waited for the busy one";
        }
        done = true;
        caller.join();
        EXPECT_EQ(failures, 0);
    }
    SetSettings(saved);
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace dmi::rpc
