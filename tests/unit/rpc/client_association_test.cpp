// The client's protocol engine driven from byte strings, with time given as values: the
// bind and alter_context, request fragments, reply reassembly, and the status and state of
// the connection after every way a server can answer or fail to.
#include <gtest/gtest.h>

#include "platform/rpc/client_association.h"
#include "platform/rpc/fault_map.h"

namespace dmi::rpc {
namespace {

using Next = ClientAssociation::Next;
using namespace std::chrono_literals;

const SyntaxId kIface{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 2};
const SyntaxId kOther{*ParseUuid("00000000-1111-2222-3333-444444444444"), 1, 0};

Octets Count(std::size_t n) {
    Octets o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(i * 7 + 1);
    return o;
}

Octets BindAck(std::uint32_t callId, std::uint16_t maxRecvFrag, ContextResult result = {0, 0, kNdr20Syntax},
               PduType type = PduType::BindAck) {
    Octets o;
    AppendBindAck(o, type, callId, {5840, maxRecvFrag, 0x1234, "135", {result}});
    return o;
}

class RpcClientAssociation : public ::testing::Test {
protected:
    // Begins a call and sends what it asks for up to its first wait for the server. Returns
    // the call id of the bind, or of the request when there was no bind.
    std::uint32_t Start(const SyntaxId &iface, const Octets &request, Deadline deadline = {}) {
        request_ = request;
        Next next = association_.Begin(iface, 7, request_, deadline, result_);
        std::uint32_t id = 0;
        if (next == Next::Send) {
            PduHeader h;
            EXPECT_EQ(ParseHeader(association_.pending(), h), HeaderStatus::Complete);
            lastBind_ = h.type;
            id = h.callId;
            next = association_.Sent();
        } else if (next == Next::SendRequest) {
            id = TakeRequest();
            next = association_.Sent();
        }
        EXPECT_EQ(next, Next::Receive);
        return id;
    }
    // The request's fragments, reassembled into `sent_`; returns their call id.
    std::uint32_t TakeRequest() {
        sent_.clear();
        fragmentFlags_.clear();
        RequestHeader header;
        std::span<const std::uint8_t> stub;
        std::uint32_t id = 0;
        while (association_.NextFragment(header, stub)) {
            Octets pdu(header.begin(), header.end());
            pdu.insert(pdu.end(), stub.begin(), stub.end());
            PduHeader h;
            EXPECT_EQ(ParseHeader(pdu, h), HeaderStatus::Complete);
            auto r = ParseRequest(h, pdu);
            EXPECT_TRUE(r && r->opnum == 7 && r->allocHint == request_.size());
            EXPECT_LE(h.fragLength, maxFragment_);
            id = h.callId;
            fragmentFlags_.push_back(h.flags);
            sent_.insert(sent_.end(), r->stub.begin(), r->stub.end());
        }
        return id;
    }
    // After the bind reply: the request goes out.
    std::uint32_t SendRequest(Next after) {
        EXPECT_EQ(after, Next::SendRequest);
        std::uint32_t id = TakeRequest();
        EXPECT_EQ(association_.Sent(), Next::Receive);
        return id;
    }
    // A call on a bound association that ends with `reply`.
    Next Answer(const Octets &reply) { return association_.Receive(reply); }
    void Bind(std::uint16_t maxRecvFrag = 5840) {
        maxFragment_ = std::min<std::uint16_t>(maxRecvFrag, 5840);
        std::uint32_t bind = Start(kIface, Count(10));
        std::uint32_t call = SendRequest(association_.Receive(BindAck(bind, maxRecvFrag)));
        Octets reply;
        AppendResponse(reply, call, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(4));
        ASSERT_EQ(Answer(reply), Next::Done);
        ASSERT_EQ(association_.status(), RPC_S_OK);
    }

    ClientAssociation association_{{5840, 1 << 16}};
    Octets request_;
    CallResult result_;
    Octets sent_;
    std::vector<std::uint8_t> fragmentFlags_;
    std::uint16_t maxFragment_ = 5840;
    PduType lastBind_{};
};

TEST_F(RpcClientAssociation, BindsOnceCutsTheRequestAndReassemblesTheReplyFedOneOctetAtATime) {
    Octets request = Count(1000);
    std::uint32_t bind = Start(kIface, request);
    EXPECT_EQ(lastBind_, PduType::Bind);
    maxFragment_ = 200; // the server receives no more: 176 stub octets a fragment
    std::uint32_t call = SendRequest(association_.Receive(BindAck(bind, 200)));
    EXPECT_NE(call, bind);
    EXPECT_EQ(sent_, request);
    EXPECT_EQ(fragmentFlags_.size(), 6u);
    EXPECT_EQ(fragmentFlags_.front(), pfc::kFirstFrag);
    EXPECT_EQ(fragmentFlags_.back(), pfc::kLastFrag);

    Octets reply = Count(3000), octets;
    AppendResponseFragments(octets, call, 0, 1000, reply);
    for (std::size_t i = 0; i + 1 < octets.size(); ++i) ASSERT_EQ(Answer({octets[i]}), Next::Receive) << i;
    EXPECT_EQ(Answer({octets.back()}), Next::Done);
    EXPECT_EQ(association_.status(), RPC_S_OK);
    EXPECT_TRUE(association_.reusable());
    EXPECT_EQ(result_.reply, reply);
    EXPECT_EQ(result_.dataRep, kLocalDataRep);

    // The same interface again goes straight to the request; another one is added with
    // alter_context on the same association.
    EXPECT_NE(Start(kIface, Count(8)), call);
    EXPECT_EQ(sent_, Count(8));
    EXPECT_EQ(fragmentFlags_, std::vector<std::uint8_t>{pfc::kFirstFrag | pfc::kLastFrag});
    Octets fault;
    AppendFault(fault, call + 1, 0, nca::kOpRangeError, true);
    EXPECT_EQ(Answer(fault), Next::Done);
    std::uint32_t alter = Start(kOther, Count(0));
    EXPECT_EQ(lastBind_, PduType::AlterContext);
    SendRequest(association_.Receive(BindAck(alter, 5840, {0, 0, kNdr20Syntax}, PduType::AlterContextResp)));
    EXPECT_EQ(sent_, Octets{});
    EXPECT_EQ(fragmentFlags_, std::vector<std::uint8_t>{pfc::kFirstFrag | pfc::kLastFrag});
}

TEST_F(RpcClientAssociation, EveryAnswerToTheBindEndsTheCallWithItsStatus) {
    struct Case {
        const char *what;
        Octets (*answer)(std::uint32_t bind);
        RpcStatus status;
        bool reusable;
    };
    const Case cases[] = {
        {"bind_nak, congestion",
         [](std::uint32_t id) {
             Octets o;
             AppendBindNak(o, id, bindnak::kTemporaryCongestion);
             return o;
         },
         RPC_S_SERVER_TOO_BUSY, false},
        {"fault", [](std::uint32_t id) {
             Octets o;
             AppendFault(o, id, 0, nca::kProtocolError, true);
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
        {"abstract syntax refused",
         [](std::uint32_t id) {
             return BindAck(id, 5840, {context::kProviderRejection, context::kAbstractSyntaxNotSupported, {}});
         },
         RPC_S_UNKNOWN_IF, true},
        {"another transfer syntax", [](std::uint32_t id) { return BindAck(id, 5840, {0, 0, kNdr64Syntax}); },
         RPC_S_UNSUPPORTED_TRANS_SYN, false},
        {"fragments too small", [](std::uint32_t id) { return BindAck(id, 63); }, RPC_S_PROTOCOL_ERROR, false},
        {"another call id", [](std::uint32_t id) { return BindAck(id + 1, 5840); }, RPC_S_PROTOCOL_ERROR, false},
        {"alter_context_resp to a bind",
         [](std::uint32_t id) { return BindAck(id, 5840, {0, 0, kNdr20Syntax}, PduType::AlterContextResp); },
         RPC_S_PROTOCOL_ERROR, false},
        {"not version 5.0",
         [](std::uint32_t id) {
             Octets o = BindAck(id, 5840);
             o[0] = 4;
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
        {"larger than any fragment received",
         [](std::uint32_t id) {
             Octets o = BindAck(id, 5840);
             o[8] = 0xff, o[9] = 0xff;
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
    };
    for (const Case &c : cases) {
        ClientAssociation association({5840, 1 << 16});
        CallResult result;
        ASSERT_EQ(association.Begin(kIface, 0, {}, {}, result), Next::Send);
        PduHeader h;
        ASSERT_EQ(ParseHeader(association.pending(), h), HeaderStatus::Complete);
        ASSERT_EQ(association.Sent(), Next::Receive);
        EXPECT_EQ(association.Receive(c.answer(h.callId)), Next::Done) << c.what;
        EXPECT_EQ(association.status(), c.status) << c.what;
        EXPECT_EQ(association.reusable(), c.reusable) << c.what;
    }
}

TEST_F(RpcClientAssociation, EveryAnswerToTheRequestEndsTheCallWithItsStatus) {
    struct Case {
        const char *what;
        Octets (*answer)(std::uint32_t call);
        RpcStatus status;
        bool reusable;
    };
    const Case cases[] = {
        {"fault before any reply",
         [](std::uint32_t id) {
             Octets o;
             AppendFault(o, id, 0, nca::kOpRangeError, true);
             return o;
         },
         RPC_S_PROCNUM_OUT_OF_RANGE, true},
        {"fault with status 0",
         [](std::uint32_t id) {
             Octets o;
             AppendFault(o, id, 0, 0, false);
             return o;
         },
         RPC_S_CALL_FAILED, true},
        {"fault after the first fragment",
         [](std::uint32_t id) {
             Octets o;
             AppendResponse(o, id, pfc::kFirstFrag, 16, 0, Count(8));
             AppendFault(o, id, 0, nca::kUnspecified, false);
             return o;
         },
         RPC_S_CALL_FAILED, false},
        {"shutdown, then the reply",
         [](std::uint32_t id) {
             Octets o;
             AppendHeaderOnly(o, PduType::Shutdown, 0, pfc::kFirstFrag | pfc::kLastFrag);
             AppendResponse(o, id, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(8));
             return o;
         },
         RPC_S_OK, false},
        {"another call id",
         [](std::uint32_t id) {
             Octets o;
             AppendResponse(o, id + 1, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(8));
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
        {"no first fragment",
         [](std::uint32_t id) {
             Octets o;
             AppendResponse(o, id, pfc::kLastFrag, 0, 0, Count(8));
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
        {"two first fragments",
         [](std::uint32_t id) {
             Octets o;
             AppendResponse(o, id, pfc::kFirstFrag, 0, 0, Count(8));
             AppendResponse(o, id, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(8));
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
        {"a bind_ack instead", [](std::uint32_t id) { return BindAck(id, 5840); }, RPC_S_PROTOCOL_ERROR, false},
        {"past the message limit",
         [](std::uint32_t id) {
             Octets o;
             AppendResponseFragments(o, id, 0, 5840, Count((1 << 16) + 8));
             return o;
         },
         RPC_S_OUT_OF_RESOURCES, false},
        {"a truncated fault",
         [](std::uint32_t id) {
             Octets o;
             AppendFault(o, id, 0, nca::kUnspecified, false);
             o.resize(20);
             o[8] = 20;
             return o;
         },
         RPC_S_PROTOCOL_ERROR, false},
    };
    for (const Case &c : cases) {
        Bind();
        std::uint32_t call = Start(kIface, Count(16));
        EXPECT_EQ(Answer(c.answer(call)), Next::Done) << c.what;
        EXPECT_EQ(association_.status(), c.status) << c.what;
        EXPECT_EQ(association_.reusable(), c.reusable) << c.what;
        association_ = ClientAssociation({5840, 1 << 16});
    }
}

TEST_F(RpcClientAssociation, DeadlinesAndLostConnectionsEndTheCallAsTheCallerReportsThem) {
    ManualClock clock;
    const Deadline deadline = Deadline::After(1000ms, clock.Now());
    // Time given as a value: nothing before the deadline ends the call, the deadline does.
    Start(kIface, Count(4), deadline);
    clock.Advance(999ms);
    EXPECT_EQ(association_.Expire(clock.Now()), Next::Receive);
    clock.Advance(1ms);
    EXPECT_EQ(association_.Expire(clock.Now()), Next::Done);
    EXPECT_EQ(association_.status(), RPC_S_CALL_CANCELLED);
    EXPECT_FALSE(association_.reusable());

    // The runtime's own deadlines read the clock in place.
    Clock::Use(&clock);
    Deadline after = Deadline::After(50ms);
    EXPECT_FALSE(after.expired());
    clock.Advance(50ms);
    EXPECT_TRUE(after.expired());
    EXPECT_EQ(after.pollTimeout(), 0);
    Clock::Use(nullptr);

    struct Case {
        const char *what;
        bool requestOut; // the bind was answered and the request went out
        RpcStatus transport, status;
    };
    const Case cases[] = {
        {"lost during the bind", false, RPC_S_CALL_FAILED, RPC_S_CALL_FAILED_DNE},
        {"timed out during the bind", false, RPC_S_CALL_CANCELLED, RPC_S_CALL_CANCELLED},
        {"lost after the request", true, RPC_S_CALL_FAILED, RPC_S_CALL_FAILED},
        {"timed out after the request", true, RPC_S_CALL_CANCELLED, RPC_S_CALL_CANCELLED},
    };
    for (const Case &c : cases) {
        association_ = ClientAssociation({5840, 1 << 16});
        std::uint32_t bind = Start(kIface, Count(4));
        if (c.requestOut) SendRequest(association_.Receive(BindAck(bind, 5840)));
        EXPECT_EQ(association_.Failed(c.transport), Next::Done) << c.what;
        EXPECT_EQ(association_.status(), c.status) << c.what;
        EXPECT_FALSE(association_.reusable()) << c.what;
    }
    // Lost while the request was going out: it cannot have run.
    association_ = ClientAssociation({5840, 1 << 16});
    std::uint32_t bind = Start(kIface, Count(4));
    EXPECT_EQ(association_.Receive(BindAck(bind, 5840)), Next::SendRequest);
    EXPECT_EQ(association_.Failed(RPC_S_CALL_FAILED), Next::Done);
    EXPECT_EQ(association_.status(), RPC_S_CALL_FAILED_DNE);
}

TEST_F(RpcClientAssociation, OctetsLeftAfterAReplyAreJudgedByTheNextCallAndHalfPdusKeepTheConnectionOut) {
    Bind();
    std::uint32_t call = Start(kIface, Count(4));
    Octets octets;
    AppendResponse(octets, call, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(4));
    AppendResponse(octets, call, pfc::kFirstFrag | pfc::kLastFrag, 0, 0, Count(4)); // a stray second reply
    octets.push_back(5); // and the start of a third
    EXPECT_EQ(Answer(octets), Next::Done);
    EXPECT_EQ(association_.status(), RPC_S_OK);
    EXPECT_TRUE(association_.partial());
    request_ = Count(4);
    ASSERT_EQ(association_.Begin(kIface, 7, request_, {}, result_), Next::SendRequest);
    TakeRequest();
    EXPECT_EQ(association_.Sent(), Next::Done);
    EXPECT_EQ(association_.status(), RPC_S_PROTOCOL_ERROR);
}

} // namespace
} // namespace dmi::rpc
