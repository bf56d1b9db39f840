// The server's deadlines read the clock in place: under a manual clock, an idle connection
// whose idle time is an hour is closed once the clock has moved an hour, in a second or so
// of real time. A real server on loopback, a raw peer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include "platform/rpc/pdu.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

using namespace std::chrono_literals;

// Waits up to `ms` of real time for the peer to close; false if it did not.
bool ClosedWithin(int fd, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        std::uint8_t buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

TEST(RpcServerClock, AnIdleConnectionIsClosedWhenTheClockInPlaceSaysItsIdleTimeIsOver) {
    const Settings saved = CurrentSettings();
    Settings s = saved;
    s.tcpListen = "loopback";
    s.serverIdleTimeout = std::chrono::hours(1);
    SetSettings(s);
    ManualClock clock;
    Clock::Use(&clock);
    {
        Server server;
        ASSERT_EQ(server.UseProtseqEndpoint(Protseq::Tcp, "0"), RPC_S_OK);
        ASSERT_EQ(server.Listen(1, 4), RPC_S_OK);
        const int port = std::stoi(server.Bindings().at(0).endpoint);

        Socket peer(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(std::uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(peer.fd(), reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        timeval limit{10, 0};
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Octets bind;
        AppendBind(bind, PduType::Bind, 1, {5840, 5840, 0, {{0, kNdr20Syntax, {kNdr20Syntax}}}});
        ASSERT_EQ(::send(peer.fd(), bind.data(), bind.size(), MSG_NOSIGNAL), ssize_t(bind.size()));
        std::uint8_t ack[512];
        ASSERT_GT(::recv(peer.fd(), ack, sizeof ack, 0), 0); // bound, whatever became of the context

        clock.Advance(59min);
        EXPECT_FALSE(ClosedWithin(peer.fd(), 1500)) << "closed before its idle time";
        // The server may still have been finishing with the bind when the clock first moved,
        // and counted its idle time from then: the clock moves on until the hour is over.
        bool closed = false;
        for (int i = 0; i < 8 && !closed; ++i) {
            clock.Advance(i == 0 ? 1min : 10min);
            closed = ClosedWithin(peer.fd(), 2500);
        }
        EXPECT_TRUE(closed) << "over an hour on the clock in place did not close it";
    }
    Clock::Use(nullptr);
    SetSettings(saved);
}

} // namespace
} // namespace dmi::rpc
