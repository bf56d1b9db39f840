// A real server on loopback that authenticates its connections with the fake mechanism,
// called through bindings that ask for it: the plumbing from the binding's security to each
// pooled connection's context, and from the server's to what a stub is told.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_security.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

// The request back, then the level and the client's name the stub was told.
void Tell(ServerCall &call) {
    const std::string &who = call.clientPrincipal();
    auto out = call.GetReplyBuffer(call.request().size() + 1 + who.size());
    std::copy(call.request().begin(), call.request().end(), out.begin());
    out[call.request().size()] = std::uint8_t(call.authnLevel());
    std::memcpy(out.data() + call.request().size() + 1, who.data(), who.size());
}
constexpr ServerStub kStubs[] = {Tell};
const InterfaceSpec kIface{SyntaxId{*ParseUuid("5f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0}, kStubs};

RpcStatus Call(const BindingRef &binding, const Octets &request, Octets &reply) {
    ClientCall call(binding, kIface.id, 0);
    auto buffer = call.GetBuffer(request.size());
    std::copy(request.begin(), request.end(), buffer.begin());
    RpcStatus s = call.Invoke();
    reply.assign(call.reply().begin(), call.reply().end());
    return s;
}

TEST(RpcAuthenticatedServer, EachPooledConnectionAuthenticatesAndStubsLearnWhoCalls) {
    const Settings saved = CurrentSettings();
    Settings s = saved;
    s.tcpListen = "loopback";
    s.maxFragment = 1024; // requests and replies of several fragments
    SetSettings(s);
    {
        Server server;
        server.interfaces().Register(&kIface);
        auto mechanism = std::make_shared<test::FakeMechanism>();
        server.SetSecurity({mechanism, AuthnLevel::Integrity});
        ASSERT_EQ(server.UseProtseqEndpoint(Protseq::Tcp, "0"), RPC_S_OK);
        ASSERT_EQ(server.Listen(1, 4), RPC_S_OK);
        BindingAddress address{Protseq::Tcp, "", "127.0.0.1", server.Bindings().at(0).endpoint, ""};

        Octets request(5000);
        for (std::size_t i = 0; i < request.size(); ++i) request[i] = std::uint8_t(i * 7);
        std::uint64_t rejectedBefore = ReadCounters().securityRejections;
        for (AuthnLevel level : {AuthnLevel::Integrity, AuthnLevel::Privacy}) {
            auto security = std::make_shared<BindingSecurity>(
                BindingSecurity{{AuthnType::Ntlm, level, "host/server.example.org"}, mechanism});
            auto binding = std::make_shared<Binding>(address, security);
            for (int i = 0; i < 3; ++i) { // the connection goes back to the pool and is used again
                Octets reply;
                ASSERT_EQ(Call(binding, request, reply), RPC_S_OK);
                Octets expected = request;
                expected.push_back(std::uint8_t(level));
                for (char c : std::string("alice@EXAMPLE.ORG")) expected.push_back(std::uint8_t(c));
                EXPECT_EQ(reply, expected);
            }
            EXPECT_EQ(binding->pool().idleCount(), 1u);
        }
        EXPECT_EQ(ReadCounters().securityRejections, rejectedBefore);

        // Unauthenticated, or below the level the server requires: refused, in pools of their own.
        Octets reply;
        auto plain = std::make_shared<Binding>(address);
        EXPECT_EQ(Call(plain, request, reply), ERROR_ACCESS_DENIED);
        auto connect = std::make_shared<Binding>(
            address, std::make_shared<BindingSecurity>(
                         BindingSecurity{{AuthnType::Ntlm, AuthnLevel::Connect, "host/server.example.org"}, mechanism}));
        EXPECT_EQ(Call(connect, request, reply), ERROR_ACCESS_DENIED);
    }
    SetSettings(saved);
}

} // namespace
} // namespace dmi::rpc
