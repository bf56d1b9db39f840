// Authentication on a connection: the client's engine against the server's in memory, with
// the fake mechanism of fake_security.h. Every shape of token exchange, each level with
// whole and fragmented messages, and the refusals of what was tampered with on the way.
#include <gtest/gtest.h>

#include <functional>

#include "fake_security.h"
#include "platform/rpc/client_association.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_association.h"

namespace dmi::rpc {
namespace {

using test::FakeMechanism;
using test::FakeOptions;
using Next = ClientAssociation::Next;

void Nothing(ServerCall &) {}
constexpr ServerStub kStubs[] = {Nothing, Nothing};
const InterfaceSpec kIface{SyntaxId{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 2}, kStubs};
const InterfaceSpec kOther{SyntaxId{*ParseUuid("4f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0}, kStubs};

Octets Pattern(std::size_t n) {
    Octets o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(i * 13 + 5);
    return o;
}

struct Ends {
    FakeOptions options;
    AuthnLevel level = AuthnLevel::Integrity;
    AuthnType type = AuthnType::Ntlm;
    AuthnLevel required = AuthnLevel::None;
    std::uint16_t maxFragment = 5840;
    bool serverMechanism = true;
    FakeOptions serverOptions = options;
};

// A client and a server association joined in memory. The server answers each call with
// its request reversed, protected as the call thread protects it.
class Link {
public:
    explicit Link(const Ends &e)
        : client_({e.maxFragment, 1 << 20, {e.type, e.level, "host/server.example.org"},
                   std::make_shared<FakeMechanism>(e.options)}),
          server_(Registry(), {e.maxFragment, 1 << 20, 8, "135", nullptr,
                               e.serverMechanism ? std::make_shared<FakeMechanism>(e.serverOptions) : nullptr,
                               e.required}) {}

    // What goes to the server of each PDU the client sends (the n-th of the call), in order.
    std::function<std::vector<Octets>(Octets pdu, int n)> toServer = [](Octets pdu, int) {
        return std::vector<Octets>{std::move(pdu)};
    };
    // What the client receives of the server's octets.
    std::function<void(Octets &)> toClient = [](Octets &) {};

    RpcStatus Call(const Octets &request, const InterfaceSpec &iface = kIface) {
        request_ = request;
        sentThisCall_ = 0;
        Next next = client_.Begin(iface.id, 1, request_, {}, result);
        while (next != Next::Done) {
            if (next == Next::Send) {
                Deliver(Octets(client_.pending().begin(), client_.pending().end()));
                next = client_.Sent();
            } else if (next == Next::SendRequest) {
                RequestHeader h;
                std::span<const std::uint8_t> stub;
                while (client_.NextFragment(h, stub)) {
                    Octets pdu(h.begin(), h.end());
                    pdu.insert(pdu.end(), stub.begin(), stub.end());
                    Deliver(std::move(pdu));
                }
                next = client_.Sent();
            } else if (toClient_.empty()) {
                next = client_.Failed(RPC_S_CALL_FAILED); // nothing will come: the server closed
            } else {
                Octets in;
                in.swap(toClient_);
                toClient(in);
                next = client_.Receive(in);
            }
        }
        return client_.status();
    }

    ClientAssociation client_;
    ServerAssociation server_;
    CallResult result;
    std::vector<Octets> sent;          // every PDU the client sent, as it left
    std::vector<IncomingCall> calls;   // every call the server dispatched
    std::vector<std::uint32_t> faults; // the codes of the server's faults
    bool closed = false;

private:
    static const InterfaceRegistry &Registry() {
        static InterfaceRegistry *r = [] {
            auto *made = new InterfaceRegistry;
            made->Register(&kIface);
            made->Register(&kOther);
            return made;
        }();
        return *r;
    }
    void Deliver(Octets pdu) {
        sent.push_back(pdu);
        for (Octets &p : toServer(std::move(pdu), sentThisCall_++)) Serve(p);
    }
    void Serve(const Octets &pdu) {
        if (closed) return;
        closed = server_.Receive(pdu, out_) == ServerAssociation::Verdict::Close;
        for (std::size_t at = 0; at < out_.send.size();) {
            PduHeader h;
            ParseHeader(std::span(out_.send).subspan(at), h);
            if (h.type == PduType::Fault)
                faults.push_back(ParseFault(h, std::span(out_.send).subspan(at, h.fragLength))->status);
            at += h.fragLength;
        }
        toClient_.insert(toClient_.end(), out_.send.begin(), out_.send.end());
        for (IncomingCall &call : out_.calls) {
            call.Own();
            Octets reply(call.request.rbegin(), call.request.rend());
            ConnectionSecurity *security = server_.security();
            if (security && security->protects())
                EXPECT_FALSE(AppendProtectedResponse(toClient_, *security, call.callId, call.contextId,
                                                     call.replyFragment, reply));
            else
                AppendResponseFragments(toClient_, call.callId, call.contextId, call.replyFragment, reply);
            calls.push_back(std::move(call));
        }
        out_.Clear();
    }

    Octets request_;
    int sentThisCall_ = 0;
    ServerAssociation::Output out_;
    Octets toClient_;
};

// The whole PDUs in a run of octets.
std::vector<Octets> Split(const Octets &octets) {
    std::vector<Octets> pdus;
    for (std::size_t at = 0; at + kHeaderSize <= octets.size();) {
        std::size_t length = octets[at + 8] | octets[at + 9] << 8;
        pdus.emplace_back(octets.begin() + std::ptrdiff_t(at), octets.begin() + std::ptrdiff_t(at + length));
        at += length;
    }
    return pdus;
}

std::vector<PduType> Types(const std::vector<Octets> &pdus) {
    std::vector<PduType> types;
    for (const Octets &p : pdus) types.push_back(PduType(p[2]));
    return types;
}

Octets Reversed(const Octets &o) { return Octets(o.rbegin(), o.rend()); }

TEST(RpcAuthentication, EveryShapeOfTokenExchangeAuthenticatesTheConnectionOnce) {
    using enum PduType;
    struct Case {
        int rounds;
        bool thirdLeg;
        std::vector<PduType> legs; // what the client sends before its first request
    };
    const Case cases[] = {
        {1, true, {Bind, Auth3}},                            // three legs, the last in auth3
        {1, false, {Bind}},                                  // two legs: the server's token ends it
        {2, true, {Bind, AlterContext, Auth3}},              // one more round in alter_context
        {3, false, {Bind, AlterContext, AlterContext}},      // several rounds, the server's last
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds, third leg " << c.thirdLeg);
        Link link(Ends{FakeOptions{c.rounds, c.thirdLeg}});
        Octets request = Pattern(100);
        ASSERT_EQ(link.Call(request), RPC_S_OK);
        EXPECT_EQ(link.result.reply, Reversed(request));
        std::vector<PduType> expected = c.legs;
        expected.push_back(Request);
        EXPECT_EQ(Types(link.sent), expected);
        EXPECT_TRUE(link.sent[0][3] & pfc::kSupportHeaderSign);
        ASSERT_TRUE(link.server_.security());
        EXPECT_TRUE(link.server_.security()->headerSigning());
        ASSERT_EQ(link.calls.size(), 1u);
        EXPECT_EQ(link.calls[0].authnLevel, AuthnLevel::Integrity);
        ASSERT_TRUE(link.calls[0].principal);
        EXPECT_EQ(*link.calls[0].principal, "alice@EXAMPLE.ORG");
        // Later calls, on another interface too, go without another exchange.
        link.sent.clear();
        ASSERT_EQ(link.Call(Pattern(3)), RPC_S_OK);
        ASSERT_EQ(link.Call(Pattern(5), kOther), RPC_S_OK);
        EXPECT_EQ(Types(link.sent), (std::vector<PduType>{Request, AlterContext, Request}));
        EXPECT_EQ(link.sent[1][10], 0) << "a context added later carries no trailer";
        EXPECT_EQ(link.result.reply, Reversed(Pattern(5)));
        EXPECT_TRUE(link.client_.reusable());
    }
}

TEST(RpcAuthentication, HeadersAreSignedOnlyWhenTheClientOffersIt) {
    Link link(Ends{});
    link.toServer = [](Octets pdu, int n) {
        if (n == 0) pdu[3] &= std::uint8_t(~pfc::kSupportHeaderSign); // a peer that signs no headers
        return std::vector<Octets>{std::move(pdu)};
    };
    ASSERT_EQ(link.Call(Pattern(40)), RPC_S_OK);
    ASSERT_TRUE(link.server_.security());
    EXPECT_FALSE(link.server_.security()->headerSigning());
    // Then a changed header goes unnoticed, and a changed stub does not.
    link.toServer = [](Octets pdu, int) {
        pdu[16] ^= 1; // the alloc hint
        return std::vector<Octets>{std::move(pdu)};
    };
    EXPECT_EQ(link.Call(Pattern(40)), RPC_S_OK);
    link.toServer = [](Octets pdu, int) {
        pdu[kRequestHeaderSize] ^= 1;
        return std::vector<Octets>{std::move(pdu)};
    };
    EXPECT_EQ(link.Call(Pattern(40)), RPC_S_SEC_PKG_ERROR);
}

// The trailer of a protected fragment: where it lies and what it says.
struct Trailer {
    std::size_t at;
    std::uint8_t type, level, pad;
    std::uint16_t authLength;
};
Trailer TrailerOf(const Octets &pdu) {
    std::uint16_t fragLength = std::uint16_t(pdu[8] | pdu[9] << 8);
    std::uint16_t authLength = std::uint16_t(pdu[10] | pdu[11] << 8);
    std::size_t at = fragLength - authLength - kSecTrailerSize;
    return {at, pdu[at], pdu[at + 1], pdu[at + 2], authLength};
}

TEST(RpcAuthentication, EachLevelProtectsEveryFragmentOfRequestAndReplyAsItMust) {
    const AuthnLevel levels[] = {AuthnLevel::Connect, AuthnLevel::Call, AuthnLevel::Packet, AuthnLevel::Integrity,
                                 AuthnLevel::Privacy};
    for (AuthnLevel level : levels) {
        for (std::size_t size : {std::size_t(0), std::size_t(41), std::size_t(5000)}) {
            SCOPED_TRACE(testing::Message() << "level " << int(level) << ", " << size << " octets");
            Ends ends;
            ends.level = level;
            ends.maxFragment = 512;
            Link link(ends);
            std::vector<Octets> replies;
            link.toClient = [&replies](Octets &in) {
                for (Octets &pdu : Split(in))
                    if (PduType(pdu[2]) == PduType::Response) replies.push_back(std::move(pdu));
            };
            Octets request = Pattern(size);
            ASSERT_EQ(link.Call(request), RPC_S_OK);
            EXPECT_EQ(link.result.reply, Reversed(request));
            ASSERT_EQ(link.calls.size(), 1u);
            EXPECT_EQ(Octets(link.calls[0].octets().begin(), link.calls[0].octets().end()), request);
            EXPECT_EQ(link.calls[0].authnLevel, level);
            // Each request fragment: at most the fragment size; signed or sealed above connect.
            std::size_t at = 0;
            for (const Octets &pdu : link.sent) {
                if (PduType(pdu[2]) != PduType::Request) continue;
                EXPECT_LE(pdu.size(), 512u);
                Trailer t = TrailerOf(pdu);
                if (level == AuthnLevel::Connect) {
                    EXPECT_EQ(t.authLength, 0) << "only the bind authenticates";
                    at += pdu.size() - kRequestHeaderSize;
                    continue;
                }
                EXPECT_EQ(t.authLength, 16);
                EXPECT_EQ(t.type, std::uint8_t(AuthnType::Ntlm));
                EXPECT_EQ(t.level, std::uint8_t(level));
                EXPECT_EQ((t.at - kRequestHeaderSize) % kAuthPadAlignment, 0u) << "trailer 16-aligned from the stub";
                std::size_t stub = t.at - kRequestHeaderSize - t.pad;
                bool plain = std::equal(pdu.begin() + kRequestHeaderSize, pdu.begin() + std::ptrdiff_t(t.at - t.pad),
                                        request.begin() + std::ptrdiff_t(at));
                EXPECT_EQ(plain, level != AuthnLevel::Privacy || stub == 0);
                at += stub;
            }
            EXPECT_EQ(at, request.size());
            // 464 stub octets a fragment when protected (a multiple of 16: no pad but in the last), else 488
            EXPECT_EQ(replies.size(), size < 500 ? 1u : 11u);
            for (const Octets &pdu : replies) {
                EXPECT_LE(pdu.size(), 512u);
                EXPECT_EQ(TrailerOf(pdu).authLength, level == AuthnLevel::Connect ? 0 : 16);
            }
        }
    }
}

// Changes the octet `where` says in the `fragment`-th PDU of the call.
std::function<std::vector<Octets>(Octets, int)> Flip(int fragment, std::function<std::size_t(const Octets &)> where) {
    return [=](Octets pdu, int n) {
        if (n == fragment) pdu[where(pdu)] ^= 0x40;
        return std::vector<Octets>{std::move(pdu)};
    };
}

TEST(RpcAuthentication, ATamperedReplayedReorderedOrTruncatedRequestNeverReachesAStub) {
    // The request goes in four fragments; n counts the PDUs of the call (0 is the bind,
    // 1 the auth3, 2.. the request's fragments).
    using Hook = std::function<std::vector<Octets>(Octets, int)>;
    Octets held;
    struct Case {
        const char *what;
        Hook hook;
        std::uint32_t fault;
    };
    const Case cases[] = {
        {"header", Flip(2, [](const Octets &) { return 22; }), nca::kSecPkgError}, // the opnum
        {"body", Flip(3, [](const Octets &) { return 30; }), nca::kSecPkgError},
        {"trailer", Flip(3, [](const Octets &p) { return TrailerOf(p).at + 3; }), nca::kSecPkgError},
        {"pad longer than the stub",
         [](Octets pdu, int n) {
             if (n == 2) pdu[TrailerOf(pdu).at + 2] = 0xff;
             return std::vector<Octets>{pdu};
         },
         nca::kSecPkgError},
        {"signature", Flip(4, [](const Octets &p) { return TrailerOf(p).at + 8 + 6; }), nca::kSecPkgError},
        {"auth context id", Flip(2, [](const Octets &p) { return TrailerOf(p).at + 4; }), nca::kSecPkgError},
        {"replayed fragment",
         [](Octets pdu, int n) { return n == 2 ? std::vector<Octets>{pdu, pdu} : std::vector<Octets>{pdu}; },
         nca::kSecPkgError},
        {"reordered fragments",
         [&held](Octets pdu, int n) {
             if (n == 3) {
                 held = pdu;
                 return std::vector<Octets>{};
             }
             return n == 4 ? std::vector<Octets>{pdu, held} : std::vector<Octets>{pdu};
         },
         nca::kSecPkgError},
        {"truncated auth_value",
         [](Octets pdu, int n) {
             if (n == 2) {
                 pdu.resize(pdu.size() - 4);
                 pdu[8] = std::uint8_t(pdu.size()), pdu[9] = std::uint8_t(pdu.size() >> 8);
                 pdu[10] -= 4;
             }
             return std::vector<Octets>{pdu};
         },
         nca::kSecPkgError},
        {"unprotected fragment",
         [](Octets pdu, int n) {
             if (n == 2) {
                 Trailer t = TrailerOf(pdu);
                 pdu.resize(t.at - t.pad);
                 pdu[8] = std::uint8_t(pdu.size()), pdu[9] = std::uint8_t(pdu.size() >> 8);
                 pdu[10] = 0;
             }
             return std::vector<Octets>{pdu};
         },
         nca::kSecPkgError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ends ends;
        ends.maxFragment = 256;
        Link link(ends);
        link.toServer = c.hook;
        std::uint64_t before = ReadCounters().securityRejections;
        EXPECT_EQ(link.Call(Pattern(800)), StatusFromFault(c.fault));
        EXPECT_EQ(link.sent.size(), 6u); // bind, auth3, four fragments of 208 stub octets at most
        EXPECT_TRUE(link.calls.empty());
        EXPECT_EQ(link.faults, std::vector<std::uint32_t>{c.fault});
        EXPECT_TRUE(link.closed);
        EXPECT_FALSE(link.client_.reusable());
        EXPECT_GT(ReadCounters().securityRejections, before);
    }
}

TEST(RpcAuthentication, TheClientTakesNoReplyThatIsUnsignedOrMisSignedOnAProtectedConnection) {
    struct Case {
        const char *what;
        AuthnLevel level;
        std::function<void(Octets &)> change;
    };
    const Case cases[] = {
        {"unsigned", AuthnLevel::Integrity,
         [](Octets &in) {
             PduHeader h;
             ParseHeader(in, h);
             in.clear();
             AppendResponse(in, h.callId, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, Octets{4, 3, 2, 1});
         }},
        {"body changed", AuthnLevel::Integrity, [](Octets &in) { in[kResponseHeaderSize] ^= 1; }},
        {"sealed body changed", AuthnLevel::Privacy, [](Octets &in) { in[kResponseHeaderSize] ^= 1; }},
        {"signature changed", AuthnLevel::Integrity, [](Octets &in) { in[TrailerOf(in).at + 8 + 4] ^= 1; }},
        {"header changed", AuthnLevel::Integrity, [](Octets &in) { in[16] ^= 1; }}, // the alloc hint
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Ends ends;
        ends.level = c.level;
        Link link(ends);
        ASSERT_EQ(link.Call(Pattern(4)), RPC_S_OK);
        link.toClient = c.change;
        std::uint64_t before = ReadCounters().securityRejections;
        RpcStatus status = link.Call(Pattern(4));
        EXPECT_TRUE(status == ERROR_ACCESS_DENIED || status == RPC_S_SEC_PKG_ERROR) << status;
        EXPECT_FALSE(link.client_.reusable());
        EXPECT_GT(ReadCounters().securityRejections, before);
    }
}

TEST(RpcAuthentication, FailedOrRefusedAuthenticationEndsTheCallWithTheStatusPeersGive) {
    struct Case {
        const char *what;
        Ends ends;
        RpcStatus status;
        bool serverClosed;
    };
    auto with = [](auto change) {
        Ends e;
        change(e);
        return e;
    };
    const Case cases[] = {
        {"server without a mechanism", with([](Ends &e) { e.serverMechanism = false; }), RPC_S_UNKNOWN_AUTHN_SERVICE,
         false},
        {"auth type the server does not serve", with([](Ends &e) { e.serverOptions.types = {AuthnType::Kerberos}; }),
         RPC_S_UNKNOWN_AUTHN_SERVICE, false},
        {"auth type the client does not have", with([](Ends &e) { e.type = AuthnType::Kerberos; }),
         RPC_S_UNKNOWN_AUTHN_SERVICE, false},
        {"client refused at the bind (bind_nak 9)",
         with([](Ends &e) { e.options.thirdLeg = e.serverOptions.thirdLeg = false, e.serverOptions.refuseClient = true; }),
         ERROR_ACCESS_DENIED, false},
        {"client refused at its auth3", with([](Ends &e) { e.serverOptions.refuseClient = true; }), ERROR_ACCESS_DENIED,
         true},
        {"client refused in alter_context", with([](Ends &e) {
             e.options = {2, false};
             e.serverOptions = {2, false, 16, true};
         }),
         ERROR_ACCESS_DENIED, true},
        {"server token the client refuses", with([](Ends &e) { e.options.refuseServer = true; }), ERROR_ACCESS_DENIED,
         false},
        {"server ends the exchange while the client goes on",
         with([](Ends &e) { e.options.rounds = 2, e.serverOptions.rounds = 1; }), RPC_S_PROTOCOL_ERROR, false},
        {"unauthenticated below the required level", with([](Ends &e) {
             e.type = AuthnType::None;
             e.required = AuthnLevel::Integrity;
         }),
         ERROR_ACCESS_DENIED, false},
        {"fragments too small for the signature", with([](Ends &e) {
             e.maxFragment = 64;
             e.options.signatureSize = e.serverOptions.signatureSize = 24;
         }),
         RPC_S_PROTOCOL_ERROR, false},
        {"connect below the required level", with([](Ends &e) {
             e.level = AuthnLevel::Connect;
             e.required = AuthnLevel::Integrity;
         }),
         ERROR_ACCESS_DENIED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Link link(c.ends);
        EXPECT_EQ(link.Call(Pattern(8)), c.status);
        EXPECT_TRUE(link.calls.empty());
        EXPECT_EQ(link.closed, c.serverClosed);
    }
    // A connection refused for its level stays open for what it may do.
    Link link(with([](Ends &e) { e.type = AuthnType::None, e.required = AuthnLevel::Connect; }));
    EXPECT_EQ(link.Call(Pattern(8)), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(link.client_.reusable());
}

TEST(RpcAuthentication, AnAuth3OutOfTurnClosesTheConnection) {
    InterfaceRegistry registry;
    registry.Register(&kIface);
    auto mechanism = std::make_shared<FakeMechanism>();
    Octets auth3;
    AppendAuth3(auth3, 1, {AuthnType::Ntlm, AuthnLevel::Integrity, 0, 1}, Octets{'C', '1'});
    ServerAssociation::Output out;
    ServerAssociation before(registry, {5840, 1 << 16, 4, "135", nullptr, mechanism});
    EXPECT_EQ(before.Receive(auth3, out), ServerAssociation::Verdict::Close) << "before any bind";
    ServerAssociation unauthenticated(registry, {5840, 1 << 16, 4, "135", nullptr, mechanism});
    Octets bind;
    AppendBind(bind, PduType::Bind, 1, {5840, 5840, 0, {{0, kIface.id, {kNdr20Syntax}}}});
    ASSERT_EQ(unauthenticated.Receive(bind, out), ServerAssociation::Verdict::Continue);
    EXPECT_EQ(unauthenticated.Receive(auth3, out), ServerAssociation::Verdict::Close) << "on a bind without a trailer";
}

} // namespace
} // namespace dmi::rpc
