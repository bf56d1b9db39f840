// How a client call ends when the server is absent, silent, or breaks the protocol: always
// with a status, within the call timeout, and without unbounded memory.
#include <gtest/gtest.h>

#include "platform/rpc/fault_map.h"
#include "platform/rpc/pdu.h"
#include "test_support.h"

namespace dmi::rpc::test {
namespace {

// Plays the server's side by hand to make client calls fail at chosen points, then checks the
// status each call returns. A script reads the client's bind, takes the call id from it and sends
// back a built, cut or wrong PDU; helpers cover the usual bind exchange and holding a connection
// open. The last tests use real servers and a resolver to check when endpoints are looked up. The
// call id is little-endian in bytes 12 to 15, so a PDU needs at least 16 bytes; the top byte is
// widened first to keep the shift out of the sign bit.
std::uint32_t CallIdOf(const Octets &pdu) { return pdu[12] | pdu[13] << 8 | pdu[14] << 16 | std::uint32_t(pdu[15]) << 24; }

// The defaults accept the bind with the NDR syntax. A nonzero result means the context was
// refused, so the syntax is left zero.
Octets BindAck(std::uint32_t callId, std::uint16_t result = 0, std::uint16_t reason = 0) {
    BindAckBody ack{5840, 5840, 0x1234, "1", {{result, reason, result ? SyntaxId{} : kNdr20Syntax}}};
    Octets out;
    AppendBindAck(out, PduType::BindAck, callId, ack);
    return out;
}

// Answers the bind and returns the request's first fragment.
Octets AcceptBind(int fd) {
    Octets bind = ReadPdu(fd);
    // The call id cannot be read from an empty PDU, so a client that closed early must be caught
    // first.
    if (bind.empty()) return {};
    SendOctets(fd, BindAck(CallIdOf(bind)));
    return ReadPdu(fd);
}

// Keeps the connection open without answering, so the client sees silence, not a close. A script
// that simply returns hangs up instead, and the two lead to different statuses.
void WaitForClose(int fd) {
    Octets ignored;
    ReadUntilClosed(fd, ignored);
}

class RpcClientFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // The short timeout keeps the silent cases quick, and the small message limit lets a
        // modest stream exceed it.
        settings_.Change([](Settings &s) {
            s.callTimeout = Millis(400);
            s.maxMessage = 64 * 1024;
        });
    }
    SettingsScope settings_;
};

TEST_F(RpcClientFailure, NobodyListeningIsServerUnavailable) {
    std::string port;
    {
        // Opens a peer only to obtain a port that was just free; leaving the block closes it, so
        // the calls below find nobody there.
        ScriptedPeer closed([](int) {});
        port = closed.port();
    }
    EXPECT_EQ(Call(std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", port, ""}), 0, {}),
              RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(Call(std::make_shared<Binding>(BindingAddress{Protseq::Local, "", "", "nobody-here", ""}), 0, {}),
              RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(RpcClientFailure, PeersThatStallCloseOrBreakTheProtocolEndTheCallWithAStatus) {
    struct Case {
        const char *what;
        ScriptedPeer::Script script;
        RpcStatus expected;
    };
    // The status tells how far the call got. A close before the request was sent gives
    // RPC_S_CALL_FAILED_DNE, since the server cannot have run it; a close afterwards gives
    // RPC_S_CALL_FAILED, since it may have. Silence at any stage ends in RPC_S_CALL_CANCELLED
    // through the timeout.
    const Case cases[] = {
        {"silent from the start", [](int fd) { WaitForClose(fd); }, RPC_S_CALL_CANCELLED},
        {"closes before the bind_ack", [](int fd) { ReadPdu(fd); }, RPC_S_CALL_FAILED_DNE},
        {"closes inside the bind_ack",
         [](int fd) {
             Octets ack = BindAck(CallIdOf(ReadPdu(fd)));
             // Past the 16-byte common header but short of the whole PDU, so the client knows the
             // full length and is left waiting for the rest.
             ack.resize(30);
             SendOctets(fd, ack);
         },
         RPC_S_CALL_FAILED_DNE},
        {"stalls inside the bind_ack",
         [](int fd) {
             Octets ack = BindAck(CallIdOf(ReadPdu(fd)));
             ack.resize(30);
             SendOctets(fd, ack);
             WaitForClose(fd);
         },
         RPC_S_CALL_CANCELLED},
        {"refuses the bind for authentication",
         [](int fd) {
             Octets nak;
             AppendBindNak(nak, CallIdOf(ReadPdu(fd)), bindnak::kAuthenticationTypeNotRecognized);
             SendOctets(fd, nak);
             WaitForClose(fd);
         },
         RPC_S_UNKNOWN_AUTHN_SERVICE},
        {"refuses the transfer syntax",
         [](int fd) {
             SendOctets(fd, BindAck(CallIdOf(ReadPdu(fd)), context::kProviderRejection,
                                    context::kTransferSyntaxesNotSupported));
             WaitForClose(fd);
         },
         RPC_S_UNSUPPORTED_TRANS_SYN},
        {"answers the bind with garbage",
         [](int fd) {
             ReadPdu(fd);
             // No valid header starts with 0xee, as the first byte must be the protocol version.
             SendOctets(fd, Octets(40, 0xee));
             WaitForClose(fd);
         },
         RPC_S_PROTOCOL_ERROR},
        {"silent after the request", [](int fd) { AcceptBind(fd), WaitForClose(fd); }, RPC_S_CALL_CANCELLED},
        {"closes after the request", [](int fd) { AcceptBind(fd); }, RPC_S_CALL_FAILED},
        {"closes inside the response",
         [](int fd) {
             Octets req = AcceptBind(fd), resp;
             AppendResponse(resp, CallIdOf(req), pfc::kFirstFrag | pfc::kLastFrag, 8, 0, Octets(8, 1));
             // The response header alone is 24 bytes, so the cut falls inside it and no data
             // arrives.
             resp.resize(20);
             SendOctets(fd, resp);
         },
         RPC_S_CALL_FAILED},
        {"answers another call id",
         [](int fd) {
             Octets req = AcceptBind(fd), resp;
             // Well formed apart from the id, so only the check of the call id can reject it.
             AppendResponse(resp, CallIdOf(req) + 7, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, Octets(4, 1));
             SendOctets(fd, resp);
             WaitForClose(fd);
         },
         RPC_S_PROTOCOL_ERROR},
        {"streams a reply past the message limit",
         [](int fd) {
             Octets req = AcceptBind(fd);
             Octets frag;
             // Opens a reply that is never finished, as no fragment carries the last flag. With
             // 4000 bytes in each, the total passes the 65536 limit at the 17th fragment (68000).
             AppendResponse(frag, CallIdOf(req), pfc::kFirstFrag, 0, 0, Octets(4000, 2));
             SendOctets(fd, frag);
             frag.clear();
             AppendResponse(frag, CallIdOf(req), 0, 0, 0, Octets(4000, 2));
             for (int i = 0; i < 100; ++i)
                 if (::send(fd, frag.data(), frag.size(), MSG_NOSIGNAL) < 0) break;
         },
         RPC_S_OUT_OF_RESOURCES},
        {"faults with status 0",
         [](int fd) {
             Octets req = AcceptBind(fd), fault;
             // A fault must never be reported as success, even when its status is zero.
             AppendFault(fault, CallIdOf(req), 0, 0, false);
             SendOctets(fd, fault);
             WaitForClose(fd);
         },
         RPC_S_CALL_FAILED},
        {"sends a short fault as some servers do",
         [](int fd) {
             Octets req = AcceptBind(fd), fault;
             AppendFault(fault, CallIdOf(req), 0, nca::kOpRangeError, false);
             // Keeps the 24 bytes of header and the 4-byte status, dropping what follows. Byte 8
             // is the low byte of the fragment length and has to agree with the new size, or the
             // client would wait for more.
             fault.resize(28);
             fault[8] = 28;
             SendOctets(fd, fault);
             WaitForClose(fd);
         },
         RPC_S_PROCNUM_OUT_OF_RANGE},
    };
    for (const Case &c : cases) {
        ScriptedPeer peer(c.script);
        auto started = Clock::now();
        EXPECT_EQ(Call(peer.binding(), 0, Octets(16, 3)), c.expected) << c.what;
        // A generous bound over the 400 ms timeout: it catches a hang without depending on machine
        // speed.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << c.what;
    }
}

TEST_F(RpcClientFailure, EndpointlessBindingsGoThroughTheResolver) {
    auto server = StartEchoServer(Protseq::Tcp);
    ASSERT_NE(server, nullptr);
    std::string port = BindingTo(*server, Protseq::Tcp)->address().endpoint;
    auto endpointless = [] { return std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", "", ""}); };

    // No resolver is set yet, so there is nothing to supply the endpoint.
    EXPECT_EQ(Call(endpointless(), kNull, {}), RPC_S_NO_ENDPOINT_FOUND);

    int asked = 0;
    SetEndpointResolver([&](const BindingAddress &a, const SyntaxId &iface, Deadline, std::string &endpoint) {
        ++asked;
        if (iface != kEchoInterface.id || a.host != "127.0.0.1") return EPT_S_NOT_REGISTERED;
        endpoint = port;
        return RPC_S_OK;
    });
    BindingRef b = endpointless();
    EXPECT_EQ(Call(b, kNull, {}), RPC_S_OK);
    EXPECT_EQ(Call(b, kNull, {}), RPC_S_OK);
    EXPECT_EQ(asked, 1) << "a resolved endpoint is kept by the binding";
    // The binding already holds an endpoint for the echo interface, yet the resolver's refusal
    // comes back: an endpoint is kept for the interface it was found for.
    EXPECT_EQ(Call(b, 0, {}, nullptr, kEchoVersion2), EPT_S_NOT_REGISTERED);
    // The resolver refers to locals of this test, so it must be removed before they go out of
    // scope.
    SetEndpointResolver(nullptr);
}

// A server found through the resolver that comes back on another endpoint is found again,
// but only when the connection itself could not be made, and only once per call.
TEST_F(RpcClientFailure, AServerThatMovedIsResolvedAgainWhenItsEndpointNoLongerConnects) {
    std::string current;
    int asked = 0;
    SetEndpointResolver([&](const BindingAddress &, const SyntaxId &, Deadline, std::string &endpoint) {
        ++asked;
        // Reads current at each look-up, so the test moves the server simply by assigning a new
        // endpoint.
        endpoint = current;
        return RPC_S_OK;
    });
    auto first = StartEchoServer(Protseq::Tcp);
    ASSERT_NE(first, nullptr);
    current = BindingTo(*first, Protseq::Tcp)->address().endpoint;
    BindingRef b = std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", "", ""});
    ASSERT_EQ(Call(b, kNull, {}), RPC_S_OK);
    EXPECT_EQ(Call(b, kRaise, U32(RPC_S_SERVER_TOO_BUSY)), RPC_S_SERVER_TOO_BUSY);
    EXPECT_EQ(asked, 1) << "a call that reached the server does not look the endpoint up again";

    first.reset();
    // The kept endpoint fails to connect, one look-up returns the same endpoint, and the call
    // gives up instead of asking again.
    EXPECT_EQ(Call(b, kNull, {}), RPC_S_SERVER_UNAVAILABLE) << "the mapper still names the old endpoint";
    EXPECT_EQ(asked, 2) << "one look-up for one failed call";

    auto moved = StartEchoServer(Protseq::Tcp);
    ASSERT_NE(moved, nullptr);
    current = BindingTo(*moved, Protseq::Tcp)->address().endpoint;
    Octets out;
    // The first connection attempt goes to the old endpoint; the look-up then finds the new one
    // within the same call, and the caller sees only success.
    EXPECT_EQ(Call(b, kEcho, {4, 2}, &out), RPC_S_OK);
    EXPECT_EQ(out, (Octets{4, 2}));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(Call(b, kNull, {}), RPC_S_OK);
    EXPECT_EQ(asked, 3) << "the new endpoint is kept";

    BindingRef explicitEndpoint = std::make_shared<Binding>(BindingAddress{Protseq::Tcp, "", "127.0.0.1", "1", ""});
    EXPECT_EQ(Call(explicitEndpoint, kNull, {}), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(asked, 3) << "an endpoint the binding names is never looked up";
    SetEndpointResolver(nullptr);
}

} // namespace
} // namespace dmi::rpc::test
