// The server's protocol engine driven from byte strings: negotiation, reassembly and the
// refusals a client is owed.
#include <gtest/gtest.h>

#include "platform/rpc/fault_map.h"
#include "platform/rpc/server_association.h"

namespace dmi::rpc {
namespace {

void Nothing(ServerCall &) {}
constexpr ServerStub kStubs[] = {Nothing, Nothing, Nothing};
const InterfaceSpec kIface{SyntaxId{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 2}, kStubs};
const SyntaxId kFeatures{*ParseUuid("6cb71c2c-9812-4540-0300-000000000000"), 1, 0};
const SyntaxId kUnknown{*ParseUuid("00000000-1111-2222-3333-444444444444"), 1, 0};

struct Pdu {
    PduHeader header;
    Octets octets;
};

class RpcServerAssociation : public ::testing::Test {
protected:
    RpcServerAssociation() { registry_.Register(&kIface); }

    ServerAssociation::Verdict Feed(const Octets &in) { return association_.Receive(in, out_); }
    // The PDUs the engine wants sent, taken out.
    std::vector<Pdu> Sent() {
        std::vector<Pdu> pdus;
        std::size_t at = 0;
        while (at < out_.send.size()) {
            Pdu p;
            EXPECT_EQ(ParseHeader(std::span(out_.send).subspan(at), p.header), HeaderStatus::Complete);
            p.octets.assign(out_.send.begin() + std::ptrdiff_t(at), out_.send.begin() + std::ptrdiff_t(at + p.header.fragLength));
            at += p.header.fragLength;
            pdus.push_back(std::move(p));
        }
        out_.send.clear();
        return pdus;
    }
    BindAckBody BindWith(std::vector<ContextElement> contexts, PduType type = PduType::Bind) {
        Octets bind;
        AppendBind(bind, type, 1, {4280, 4280, 0, std::move(contexts)});
        EXPECT_EQ(Feed(bind), ServerAssociation::Verdict::Continue);
        auto pdus = Sent();
        EXPECT_EQ(pdus.size(), 1u);
        auto ack = ParseBindAck(pdus.at(0).header, pdus.at(0).octets);
        EXPECT_TRUE(ack);
        return ack.value_or(BindAckBody{});
    }
    // The request's octets, made the call's own.
    static Octets Own(IncomingCall &call) {
        call.Own();
        return call.request;
    }
    std::uint32_t FaultStatus() {
        auto pdus = Sent();
        if (pdus.size() != 1 || pdus[0].header.type != PduType::Fault) return 0;
        return ParseFault(pdus[0].header, pdus[0].octets)->status;
    }

    InterfaceRegistry registry_;
    ServerAssociation association_{registry_, {1432, 1 << 16, 4, "4711"}};
    ServerAssociation::Output out_;
};

TEST_F(RpcServerAssociation, NegotiatesEachContextTheWayClientsExpect) {
    // What Windows-compatible clients send: NDR, NDR64 and feature negotiation in one bind.
    BindAckBody ack = BindWith({{0, kIface.id, {kNdr20Syntax}},
                                {1, kIface.id, {kNdr64Syntax}},
                                {2, kIface.id, {kFeatures}},
                                {3, kIface.id, {kNdr64Syntax, kNdr20Syntax}},
                                {4, kUnknown, {kNdr20Syntax}},
                                {5, SyntaxId{kIface.id.uuid, 1, 3}, {kNdr20Syntax}},
                                {6, SyntaxId{kIface.id.uuid, 2, 0}, {kNdr20Syntax}}});
    EXPECT_EQ(ack.secondaryAddress, "4711");
    EXPECT_EQ(ack.maxXmitFrag, 1432);
    EXPECT_EQ(ack.maxRecvFrag, 1432);
    EXPECT_NE(ack.assocGroup, 0u);
    struct Expect {
        std::uint16_t result, reason;
        SyntaxId transfer;
    };
    const Expect expected[] = {
        {context::kAcceptance, 0, kNdr20Syntax},
        {context::kProviderRejection, context::kTransferSyntaxesNotSupported, {}},
        {context::kNegotiateAck, 0x2, {}}, // keeps the connection on orphan; no security multiplexing
        {context::kAcceptance, 0, kNdr20Syntax},
        {context::kProviderRejection, context::kAbstractSyntaxNotSupported, {}},
        {context::kProviderRejection, context::kAbstractSyntaxNotSupported, {}}, // minor above ours
        {context::kProviderRejection, context::kAbstractSyntaxNotSupported, {}}, // another major
    };
    ASSERT_EQ(ack.results.size(), std::size(expected));
    for (std::size_t i = 0; i < ack.results.size(); ++i) {
        EXPECT_EQ(ack.results[i].result, expected[i].result) << i;
        EXPECT_EQ(ack.results[i].reason, expected[i].reason) << i;
        EXPECT_EQ(ack.results[i].transfer, expected[i].transfer) << i;
    }
    // alter_context adds a context; the association group stays.
    BindAckBody alter = BindWith({{9, SyntaxId{kIface.id.uuid, 1, 0}, {kNdr20Syntax}}}, PduType::AlterContext);
    EXPECT_EQ(alter.assocGroup, ack.assocGroup);
    EXPECT_EQ(alter.results.at(0).result, context::kAcceptance);
}

TEST_F(RpcServerAssociation, ReassemblesARequestFedOneOctetAtATime) {
    BindWith({{7, kIface.id, {kNdr20Syntax}}});
    Octets stub(300);
    for (std::size_t i = 0; i < stub.size(); ++i) stub[i] = std::uint8_t(i);
    Octets request;
    AppendRequestFragments(request, 5, 7, 2, 64, stub);
    for (std::uint8_t octet : request) ASSERT_EQ(Feed({octet}), ServerAssociation::Verdict::Continue);
    ASSERT_EQ(out_.calls.size(), 1u);
    EXPECT_EQ(Own(out_.calls[0]), stub);
    EXPECT_EQ(out_.calls[0].opnum, 2);
    EXPECT_EQ(out_.calls[0].contextId, 7);
    EXPECT_EQ(out_.calls[0].callId, 5u);
    EXPECT_EQ(out_.calls[0].replyFragment, 1432);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(association_.midMessage());
}

TEST_F(RpcServerAssociation, RefusedRequestsGetTheirFaultAndTheRestOfTheirFragmentsAreSkipped) {
    BindWith({{0, kIface.id, {kNdr20Syntax}}, {1, kUnknown, {kNdr20Syntax}}});
    struct Case {
        std::uint16_t contextId, opnum;
        std::size_t stub;
        std::uint32_t fault;
    };
    const Case cases[] = {
        {0, 3, 10, nca::kOpRangeError},       {0, 0xffff, 200, nca::kOpRangeError},
        {1, 0, 10, nca::kUnknownInterface},   {9, 0, 200, nca::kUnknownInterface},
        {0, 0, 70000, nca::kRemoteNoMemory},
    };
    std::uint32_t callId = 10;
    for (const Case &c : cases) {
        Octets request;
        AppendRequestFragments(request, callId, c.contextId, c.opnum, 1432, Octets(c.stub, 1));
        ASSERT_EQ(Feed(request), ServerAssociation::Verdict::Continue);
        EXPECT_EQ(FaultStatus(), c.fault) << c.contextId << "/" << c.opnum;
        EXPECT_TRUE(out_.calls.empty());
        // The next call on the connection is served.
        Octets next;
        AppendRequestFragments(next, callId + 1, 0, 1, 1432, Octets(4, 2));
        ASSERT_EQ(Feed(next), ServerAssociation::Verdict::Continue);
        ASSERT_EQ(out_.calls.size(), 1u);
        out_.calls.clear();
        callId += 2;
    }
}

TEST_F(RpcServerAssociation, BigEndianPeersAreServedAndTheirLabelTravelsWithTheCall) {
    // bind and request written big-endian by hand.
    Octets bind = {5, 0, 11, 3, 0x00, 0, 0, 0, 0, 72, 0, 0, 0, 0, 0, 1,
                   0x10, 0xb8, 0x10, 0xb8, 0, 0, 0, 0, 1, 0, 0, 0,
                   0, 0, 1, 0,
                   0x3f, 0x2a, 0x8d, 0x52, 0x6a, 0x1e, 0x4c, 0x8b, 0x9a, 0x57, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60,
                   0x00, 0x00, 0x00, 0x01, // the version is one 32-bit field, major in its low half
                   0x8a, 0x88, 0x5d, 0x04, 0x1c, 0xeb, 0x11, 0xc9, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60,
                   0x00, 0x00, 0x00, 0x02};
    ASSERT_EQ(Feed(bind), ServerAssociation::Verdict::Continue);
    auto pdus = Sent();
    ASSERT_EQ(pdus.size(), 1u);
    auto ack = ParseBindAck(pdus[0].header, pdus[0].octets);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->maxXmitFrag, 1432);
    ASSERT_EQ(ack->results.size(), 1u);
    EXPECT_EQ(ack->results[0].result, context::kAcceptance);
    Octets request = {5, 0, 0, 3, 0x00, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 2,
                      0, 0, 0, 4, 0, 0, 0, 1, 0x00, 0x00, 0x00, 0x29};
    ASSERT_EQ(Feed(request), ServerAssociation::Verdict::Continue);
    ASSERT_EQ(out_.calls.size(), 1u);
    EXPECT_EQ(out_.calls[0].opnum, 1);
    EXPECT_EQ(out_.calls[0].dataRep[0], 0x00);
    EXPECT_EQ(Own(out_.calls[0]), (Octets{0, 0, 0, 0x29}));
}

TEST_F(RpcServerAssociation, HonestAllocHintsAndLiesAreAllowed) {
    BindWith({{0, kIface.id, {kNdr20Syntax}}});
    Octets liar;
    AppendRequest(liar, 2, pfc::kFirstFrag, 0xffffffff, 0, 0, Octets(8, 3));
    AppendRequest(liar, 2, pfc::kLastFrag, 0xffffffff, 0, 0, Octets(8, 4));
    ASSERT_EQ(Feed(liar), ServerAssociation::Verdict::Continue);
    ASSERT_EQ(out_.calls.size(), 1u);
    EXPECT_LE(out_.calls[0].request.capacity(), std::size_t(1 << 20));
    EXPECT_EQ(out_.calls[0].octets().size(), 16u);
}

TEST_F(RpcServerAssociation, RequestsOfOneReadKeepTheirOwnOctetsUntilTheNextRead) {
    BindWith({{0, kIface.id, {kNdr20Syntax}}});
    // Three whole requests and the start of a fourth in one read; the first two are left
    // where they lie, the third is reassembled from two fragments.
    Octets read;
    AppendRequest(read, 1, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, 0, Octets(4, 1));
    AppendRequest(read, 2, pfc::kFirstFrag | pfc::kLastFrag, 8, 0, 1, Octets(8, 2));
    AppendRequestFragments(read, 3, 0, 2, 64, Octets(60, 3));
    Octets fourth;
    AppendRequest(fourth, 4, pfc::kFirstFrag | pfc::kLastFrag, 4, 0, 0, Octets(4, 4));
    read.insert(read.end(), fourth.begin(), fourth.begin() + 10);
    ASSERT_EQ(Feed(read), ServerAssociation::Verdict::Continue);
    ASSERT_EQ(out_.calls.size(), 3u);
    EXPECT_EQ(Own(out_.calls[0]), Octets(4, 1));
    EXPECT_EQ(Own(out_.calls[1]), Octets(8, 2));
    EXPECT_EQ(Own(out_.calls[2]), Octets(60, 3));
    EXPECT_TRUE(association_.midMessage());
    // A call made its own before the next read keeps its octets through it.
    ASSERT_EQ(Feed(Octets(fourth.begin() + 10, fourth.end())), ServerAssociation::Verdict::Continue);
    ASSERT_EQ(out_.calls.size(), 4u);
    EXPECT_EQ(out_.calls[0].request, Octets(4, 1));
    EXPECT_EQ(Own(out_.calls[3]), Octets(4, 4));
}

TEST_F(RpcServerAssociation, ContextsBeyondTheLimitAreRefused) {
    std::vector<ContextElement> many;
    for (std::uint16_t i = 0; i < 6; ++i) many.push_back({i, kIface.id, {kNdr20Syntax}});
    BindAckBody ack = BindWith(many);
    ASSERT_EQ(ack.results.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ack.results[i].reason, i < 4 ? 0 : context::kLocalLimitExceeded) << i;
}

} // namespace
} // namespace dmi::rpc
