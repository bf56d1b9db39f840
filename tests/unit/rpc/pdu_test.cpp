// PDU layouts as octet tables, written from the protocol's definition, not from our encoder.
#include <gtest/gtest.h>

#include "platform/rpc/pdu.h"
#include "platform/rpc/uuid.h"

namespace dmi::rpc {
namespace {

const Octets kEchoUuidWire = {0x52, 0x8d, 0x2a, 0x3f, 0x1e, 0x6a, 0x8b, 0x4c,
                              0x9a, 0x57, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60};
const Octets kNdrWire = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                         0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};
const SyntaxId kEcho{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0};

Octets Cat(std::initializer_list<Octets> parts) {
    Octets all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(RpcUuid, TextAndWireFormsAgree) {
    auto u = ParseUuid("3F2A8D52-6a1e-4c8b-9a57-1b2c3d4e5f60");
    ASSERT_TRUE(u);
    EXPECT_EQ(Octets(u->octets.begin(), u->octets.end()), kEchoUuidWire);
    EXPECT_EQ(FormatUuid(*u), "3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60");
    for (const char *bad : {"", "3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f6", "3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f6g",
                            "3f2a8d52x6a1e-4c8b-9a57-1b2c3d4e5f60", "3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f600"})
        EXPECT_FALSE(ParseUuid(bad)) << bad;
}

TEST(RpcPdu, BindHasTheDefinedLayout) {
    Octets out;
    AppendBind(out, PduType::Bind, 1, {5840, 5840, 0, {{0, kEcho, {kNdr20Syntax}}}});
    Octets expected = Cat({{0x05, 0x00, 0x0b, 0x03, 0x10, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
                           {0xd0, 0x16, 0xd0, 0x16, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
                           {0x00, 0x00, 0x01, 0x00},
                           kEchoUuidWire,
                           {0x01, 0x00, 0x00, 0x00},
                           kNdrWire,
                           {0x02, 0x00, 0x00, 0x00}});
    EXPECT_EQ(out, expected);
}

TEST(RpcPdu, BindAckWithSecondaryAddressAndPaddingParses) {
    Octets ack = Cat({{0x05, 0x00, 0x0c, 0x03, 0x10, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00},
                      {0xb8, 0x10, 0xb8, 0x10, 0x78, 0x56, 0x34, 0x12},
                      {0x04, 0x00, '1', '3', '5', 0x00, 0xaa, 0xbb}, // address, then fill to 4
                      {0x01, 0x00, 0x00, 0x00},
                      {0x00, 0x00, 0x00, 0x00},
                      kNdrWire,
                      {0x02, 0x00, 0x00, 0x00}});
    PduHeader h;
    ASSERT_EQ(ParseHeader(ack, h), HeaderStatus::Complete);
    EXPECT_EQ(h.callId, 7u);
    auto b = ParseBindAck(h, ack);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->maxXmitFrag, 4280);
    EXPECT_EQ(b->assocGroup, 0x12345678u);
    EXPECT_EQ(b->secondaryAddress, "135");
    ASSERT_EQ(b->results.size(), 1u);
    EXPECT_EQ(b->results[0].result, 0);
    EXPECT_EQ(b->results[0].transfer, kNdr20Syntax);
    // Our own bind_ack of the same content is the same octets, fill aside.
    Octets ours;
    AppendBindAck(ours, PduType::BindAck, 7, *b);
    ack[30] = ack[31] = 0;
    EXPECT_EQ(ours, ack);
}

TEST(RpcPdu, HeadersAreReadInEitherByteOrderAndCheckedForSense) {
    struct Case {
        const char *what;
        Octets octets;
        HeaderStatus expected;
        std::uint16_t fragLength;
        std::uint32_t callId;
    };
    const Case cases[] = {
        {"little-endian", {5, 0, 0, 3, 0x10, 0, 0, 0, 0x20, 0x01, 0, 0, 0x04, 0x03, 0x02, 0x01}, HeaderStatus::Complete, 0x120, 0x01020304},
        {"big-endian", {5, 0, 0, 3, 0x00, 0, 0, 0, 0x01, 0x20, 0, 0, 0x01, 0x02, 0x03, 0x04}, HeaderStatus::Complete, 0x120, 0x01020304},
        {"short", {5, 0, 0, 3, 0x10, 0, 0, 0, 0x20, 0x01, 0, 0, 0x04, 0x03, 0x02}, HeaderStatus::NeedMore, 0, 0},
        {"version 4", {4, 0, 0, 3, 0x10, 0, 0, 0, 0x20, 0x01, 0, 0, 1, 0, 0, 0}, HeaderStatus::Malformed, 0, 0},
        {"minor version 1", {5, 1, 0, 3, 0x10, 0, 0, 0, 0x20, 0x01, 0, 0, 1, 0, 0, 0}, HeaderStatus::Malformed, 0, 0},
        {"fragment shorter than a header", {5, 0, 0, 3, 0x10, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0}, HeaderStatus::Malformed, 0, 0},
        {"auth trailer past the end", {5, 0, 0, 3, 0x10, 0, 0, 0, 40, 0, 17, 0, 1, 0, 0, 0}, HeaderStatus::Malformed, 0, 0},
    };
    for (const Case &c : cases) {
        PduHeader h;
        EXPECT_EQ(ParseHeader(c.octets, h), c.expected) << c.what;
        if (c.expected != HeaderStatus::Complete) continue;
        EXPECT_EQ(h.fragLength, c.fragLength) << c.what;
        EXPECT_EQ(h.callId, c.callId) << c.what;
    }
}

TEST(RpcPdu, BigEndianRequestAndBindAreRead) {
    Octets request = {5, 0, 0, 0x83, 0x00, 0, 0, 0, 0x00, 0x2c, 0, 0, 0, 0, 0, 9,
                      0, 0, 0, 4, 0, 1, 0, 5};
    // Object UUID: the first three fields big-endian.
    Octets object = {0x3f, 0x2a, 0x8d, 0x52, 0x6a, 0x1e, 0x4c, 0x8b, 0x9a, 0x57, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60};
    request.insert(request.end(), object.begin(), object.end());
    request.insert(request.end(), {0xde, 0xad, 0xbe, 0xef});
    PduHeader h;
    ASSERT_EQ(ParseHeader(request, h), HeaderStatus::Complete);
    auto r = ParseRequest(h, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->allocHint, 4u);
    EXPECT_EQ(r->contextId, 1);
    EXPECT_EQ(r->opnum, 5);
    ASSERT_TRUE(r->object);
    EXPECT_EQ(*r->object, kEcho.uuid);
    EXPECT_EQ(Octets(r->stub.begin(), r->stub.end()), (Octets{0xde, 0xad, 0xbe, 0xef}));
}

TEST(RpcPdu, FaultHasTheDefinedLayoutAndShortFaultsAreRead) {
    Octets out;
    AppendFault(out, 3, 1, 0x1c010002, true);
    const Octets expected = {5, 0, 3, 0x23, 0x10, 0, 0, 0, 32, 0, 0, 0, 3, 0, 0, 0,
                             0, 0, 0, 0, 1, 0, 0, 0, 0x02, 0x00, 0x01, 0x1c, 0, 0, 0, 0};
    EXPECT_EQ(out, expected);
    Octets shortFault(expected.begin(), expected.begin() + 28);
    shortFault[8] = 28;
    PduHeader h;
    ASSERT_EQ(ParseHeader(shortFault, h), HeaderStatus::Complete);
    auto f = ParseFault(h, shortFault);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 0x1c010002u);
    EXPECT_TRUE(f->didNotExecute);
}

TEST(RpcPdu, LargeStubsAreCutIntoAlignedFragmentsWithTheirFlags) {
    struct Case {
        std::size_t maxFrag, stub;
        std::vector<std::size_t> pieces;
    };
    const Case cases[] = {
        {64, 0, {0}}, {64, 40, {40}}, {64, 41, {40, 1}}, {64, 100, {40, 40, 20}}, {67, 100, {40, 40, 20}},
        {5840, 5816, {5816}}, {5840, 5817, {5816, 1}},
    };
    for (const Case &c : cases) {
        Octets stub(c.stub, 0x5a), out;
        AppendResponseFragments(out, 9, 2, c.maxFrag, stub);
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            PduHeader h;
            ASSERT_EQ(ParseHeader(std::span(out).subspan(at), h), HeaderStatus::Complete);
            ASSERT_LE(h.fragLength, c.maxFrag);
            auto r = ParseResponse(h, std::span(out).subspan(at, h.fragLength));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->stub.size(), c.pieces[i]) << c.maxFrag << "/" << c.stub << " #" << i;
            EXPECT_EQ(r->allocHint, c.stub);
            EXPECT_EQ(r->contextId, 2);
            EXPECT_EQ(h.first(), i == 0);
            EXPECT_EQ(h.last(), i + 1 == c.pieces.size());
            at += h.fragLength;
        }
        EXPECT_EQ(at, out.size());
    }
}

TEST(RpcPdu, TruncatedBodiesAreRefused) {
    Octets bind;
    AppendBind(bind, PduType::Bind, 1, {5840, 5840, 0, {{0, kEcho, {kNdr20Syntax, kNdr64Syntax}}}});
    for (std::size_t len = kHeaderSize; len < bind.size(); ++len) {
        Octets cut(bind.begin(), bind.begin() + std::ptrdiff_t(len));
        cut[8] = std::uint8_t(len);
        PduHeader h;
        ASSERT_EQ(ParseHeader(cut, h), HeaderStatus::Complete);
        EXPECT_FALSE(ParseBind(h, cut)) << len;
    }
}

} // namespace
} // namespace dmi::rpc
