// The eight server stubs against requests written from the wire layout: where each
// parameter stands, both byte orders, the reply, and refusals that never reach the routine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/dce/status.h"
#include "request_builder.h"
#include "wire/indication_interface.h"
#include "wire/indication_server.h"

namespace dmi::indications::test {
namespace {

using wire::IndicationOp;
using u32 = std::uint32_t;

std::string Text(const DmiString *s) { return s && s->body ? std::string(s->body, s->size) : "(null)"; }

// What the routine received, as text, and the result it gives back.
struct Recorder final : wire::indication::IndicationManager {
    std::string seen;
    u32 result = 0;
    int calls = 0;

    u32 Note(u32 handle, const DmiNodeAddress *sender, const std::string &rest) {
        ++calls;
        seen = std::to_string(handle) + " " + Text(sender->address) + " " + Text(sender->rpc) + " " +
               Text(sender->transport) + " " + rest;
        return result;
    }
    u32 DeliverEvent(rpc::ServerCall &, u32 h, DmiNodeAddress *s, DmiString *language, u32 compId,
                     DmiTimestamp *timestamp, DmiMultiRowData *rows) override {
        std::string rest = Text(language) + " " + std::to_string(compId) + " " +
                           std::string(timestamp->year, sizeof *timestamp) + " " + std::to_string(rows->size);
        for (u32 i = 0; i < rows->size; ++i)
            rest += " " + std::to_string(rows->list[i].compId) + "/" + std::to_string(rows->list[i].groupId);
        return Note(h, s, rest);
    }
    u32 ComponentAdded(rpc::ServerCall &, u32 h, DmiNodeAddress *s, DmiComponentInfo *info) override {
        return Note(h, s, std::to_string(info->id) + " " + Text(info->name) + " " + Text(info->pragma) + " " +
                              Text(info->description) + " " + std::to_string(info->exactMatch));
    }
    u32 ComponentDeleted(rpc::ServerCall &, u32 h, DmiNodeAddress *s, u32 compId) override {
        return Note(h, s, std::to_string(compId));
    }
    u32 LanguageAdded(rpc::ServerCall &, u32 h, DmiNodeAddress *s, u32 compId, DmiString *language) override {
        return Note(h, s, "+" + std::to_string(compId) + " " + Text(language));
    }
    u32 LanguageDeleted(rpc::ServerCall &, u32 h, DmiNodeAddress *s, u32 compId, DmiString *language) override {
        return Note(h, s, "-" + std::to_string(compId) + " " + Text(language));
    }
    u32 GroupAdded(rpc::ServerCall &, u32 h, DmiNodeAddress *s, u32 compId, DmiGroupInfo *info) override {
        return Note(h, s, std::to_string(compId) + " " + std::to_string(info->id) + " " + Text(info->name));
    }
    u32 GroupDeleted(rpc::ServerCall &, u32 h, DmiNodeAddress *s, u32 compId, u32 groupId) override {
        return Note(h, s, std::to_string(compId) + " " + std::to_string(groupId));
    }
    u32 SubscriptionNotice(rpc::ServerCall &, u32 h, DmiNodeAddress *s, DmiBoolean expired,
                           DmiRowData *row) override {
        return Note(h, s, std::to_string(expired) + " " + std::to_string(row->compId) + "/" +
                              std::to_string(row->groupId));
    }
};

struct Case {
    const char *name;
    IndicationOp op;
    std::function<void(RequestBuilder &)> build; // after the handle
    std::string expected;
};

void TcpSender(RequestBuilder &b) { b.Sender("10.0.0.1[1234]", "DCE", "ncacn_ip_tcp"); }

const Case kCases[] = {
    {"component deleted: compId at the first multiple of 4 after the sender", IndicationOp::ComponentDeleted,
     [](RequestBuilder &b) {
         TcpSender(b);
         ASSERT_EQ(b.position(), 84u);
         b.U32(12);
     },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp 12"},
    {"subscription notice: expired right after the sender, rowData at the next multiple of 4",
     IndicationOp::SubscriptionNotice,
     [](RequestBuilder &b) {
         b.Sender("host", "DCE", "ncalrpc");
         ASSERT_EQ(b.position(), 67u);
         b.U8(0x5a);
         b.Align(4);
         ASSERT_EQ(b.position(), 68u);
         b.BareRow(1, 2);
     },
     "7 host DCE ncalrpc 90 1/2"},
    {"deliver event: the timestamp follows compId unaligned, rowData 32 octets after compId",
     IndicationOp::DeliverEvent,
     [](RequestBuilder &b) {
         TcpSender(b);
         b.String("en|US|iso8859-1").U32(9);
         const std::size_t compId = b.position() - 4;
         b.Chars("19961231235959.000000-300   ");
         b.Align(4);
         ASSERT_EQ(b.position(), compId + 32);
         b.U32(2).U32(b.NextId()).U32(2).BareRow(3, 4).BareRow(5, 6);
     },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp en|US|iso8859-1 9 19961231235959.000000-300    2 3/4 5/6"},
    {"a null rpc pointer reaches the routine as null", IndicationOp::ComponentDeleted,
     [](RequestBuilder &b) { b.Sender("h", std::nullopt, "ncalrpc").U32(3); }, "7 h (null) ncalrpc 3"},
    {"component added", IndicationOp::ComponentAdded,
     [](RequestBuilder &b) {
         TcpSender(b);
         b.U32(5).U32(b.NextId()).U32(0).U32(b.NextId()).U8(1);
         b.String("Comp").String("about");
     },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp 5 Comp (null) about 1"},
    {"language added", IndicationOp::LanguageAdded, [](RequestBuilder &b) { TcpSender(b); b.U32(4).String("fr|FR|iso8859-1"); },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp +4 fr|FR|iso8859-1"},
    {"language deleted", IndicationOp::LanguageDeleted, [](RequestBuilder &b) { TcpSender(b); b.U32(4).String("de"); },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp -4 de"},
    {"group added", IndicationOp::GroupAdded,
     [](RequestBuilder &b) {
         TcpSender(b);
         b.U32(4).U32(11).U32(b.NextId()).U32(0).U32(0).U32(0).U32(0).String("Grp");
     },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp 4 11 Grp"},
    {"group deleted", IndicationOp::GroupDeleted, [](RequestBuilder &b) { TcpSender(b); b.U32(4).U32(11); },
     "7 10.0.0.1[1234] DCE ncacn_ip_tcp 4 11"},
};

std::vector<std::uint8_t> Build(const Case &c, bool bigEndian) {
    RequestBuilder b(bigEndian);
    b.U32(7);
    c.build(b);
    return b.octets();
}

std::array<std::uint8_t, 4> Label(bool bigEndian) {
    return {std::uint8_t(bigEndian ? 0x00 : 0x10), 0, 0, 0};
}

// Runs the stub of `op` on the octets; the runtime's status when it refuses.
rpc::RpcStatus Serve(IndicationOp op, const std::vector<std::uint8_t> &octets, bool bigEndian,
                     std::vector<std::uint8_t> *reply = nullptr) {
    rpc::ServerCall call(std::uint16_t(op), octets, Label(bigEndian), std::nullopt, "127.0.0.1", 0, 1 << 20);
    try {
        wire::indication::IndicationServerInterface()->stubs[std::size_t(op)](call);
    } catch (const rpc::RpcException &e) {
        return e.status();
    }
    if (reply) reply->assign(call.reply().begin(), call.reply().end());
    return rpc::RPC_S_OK;
}

class StubTest : public ::testing::Test {
protected:
    void SetUp() override { wire::indication::SetIndicationManager(&recorder); }
    void TearDown() override { wire::indication::SetIndicationManager(nullptr); }
    Recorder recorder;
};

TEST_F(StubTest, EachLayoutReachesTheRoutineInBothByteOrdersAndTheResultIsTheLittleEndianReply) {
    recorder.result = 0x0503;
    for (const Case &c : kCases) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? " (big-endian)" : ""));
            recorder.seen.clear();
            std::vector<std::uint8_t> reply;
            ASSERT_EQ(Serve(c.op, Build(c, bigEndian), bigEndian, &reply), rpc::RPC_S_OK);
            EXPECT_EQ(recorder.seen, c.expected);
            EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x03, 0x05, 0x00, 0x00}));
        }
    }
}

TEST_F(StubTest, EveryTruncatedRequestIsRefusedBeforeTheRoutine) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> whole = Build(c, false);
        for (std::size_t n = 0; n < whole.size(); ++n) {
            std::vector<std::uint8_t> part(whole.begin(), whole.begin() + std::ptrdiff_t(n));
            EXPECT_NE(Serve(c.op, part, false), rpc::RPC_S_OK) << "length " << n;
        }
    }
    EXPECT_EQ(recorder.calls, 0);
}

TEST_F(StubTest, RequestsThatLieAreRefusedBeforeTheRoutine) {
    struct Lie {
        const char *name;
        std::function<void(RequestBuilder &)> build;
        std::array<std::uint8_t, 4> label{0x10, 0, 0, 0};
    };
    const Lie lies[] = {
        {"a string's conformant count differs from its size",
         [](RequestBuilder &b) { b.U32(1).U32(0).U32(0).U32(3).U32(1).U32(4).Chars("abcd").U32(9); }},
        {"a count larger than the message", [](RequestBuilder &b) {
             b.U32(1).U32(0).U32(0).U32(0x7fffffff).U32(1).U32(0x7fffffff).Chars("abcd");
         }},
        {"one referent id for a string and for its body",
         [](RequestBuilder &b) { b.U32(1).U32(1).U32(0).U32(1).U32(1).U32(1).Chars("a").U32(9); }},
        {"a data representation NDR does not define", [](RequestBuilder &b) { b.U32(0).U32(0).U32(0).U32(9); },
         {0x20, 0, 0, 0}},
    };
    for (const Lie &lie : lies) {
        SCOPED_TRACE(lie.name);
        RequestBuilder b;
        b.U32(7);
        lie.build(b);
        rpc::ServerCall call(std::uint16_t(IndicationOp::ComponentDeleted), b.octets(), lie.label, std::nullopt,
                             "127.0.0.1", 0, 1 << 20);
        EXPECT_THROW(wire::indication::IndicationServerInterface()->stubs[2](call), rpc::RpcException);
    }
    EXPECT_EQ(recorder.calls, 0);
}

TEST_F(StubTest, WithoutAManagerTheCallIsRefusedAsAnUnknownInterface) {
    wire::indication::SetIndicationManager(nullptr);
    EXPECT_EQ(Serve(IndicationOp::ComponentDeleted, Build(kCases[0], false), false), rpc::RPC_S_UNKNOWN_IF);
}

} // namespace
} // namespace dmi::indications::test
