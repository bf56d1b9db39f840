/*
 * Calls the mapper service by operation number with encoded stubs and checks which callers may
 * change the map and which calls fault. A refusal for lack of permission arrives as a normal reply
 * with ERROR_ACCESS_DENIED in it, while a bad stub, operation number or handle gives a fault.
 */
#include "platform/epm/mapper_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace dmi::rpc::epm {
namespace {

Octets insertStub(std::uint16_t port) {
    Tower t;
    t.interface = {*ParseUuid("12345678-1234-abcd-ef00-0123456789ab"), 1, 0};
    t.transferSyntax = kNdr20Syntax;
    t.protseq = Protseq::TcpIp;
    t.port = port;
    return encode(InsertRequest{{EntryRecord{Uuid{}, encodeTower(t), "x"}}, false});
}

RpcStatus statusOf(const CallOutcome &o) {
    StatusReply reply;
    EXPECT_EQ(o.fault, RPC_S_OK);
    EXPECT_TRUE(decode(o.reply, reply));
    return reply.status;
}

TEST(MapperService, ChangesOnlyFromWatchableLocalCallers) {
    std::vector<std::string> logged;
    MapperService service({}, [&](LogLevel, const std::string &line) { logged.push_back(line); });
    const CallerInfo remote{false, 0, "127.0.0.1"};
    // The process id lies above any that Linux hands out, so this local caller has no process to
    // watch.
    const CallerInfo gone{true, 0x7ffffff0, "local"};
    const CallerInfo self{true, ::getpid(), "local"};

    EXPECT_EQ(statusOf(service.call(0, insertStub(1), remote)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(statusOf(service.call(0, insertStub(1), gone)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(statusOf(service.call(6, encode(MgmtDeleteRequest{}), remote)), ERROR_ACCESS_DENIED);
    EXPECT_EQ(service.entryCount(), 0u);
    EXPECT_EQ(statusOf(service.call(0, insertStub(1), self)), RPC_S_OK);
    EXPECT_EQ(service.entryCount(), 1u);
    EXPECT_FALSE(logged.empty());

    LookupReply lookup;
    CallOutcome o = service.call(2, encode(LookupRequest{}), remote);
    ASSERT_TRUE(decode(o.reply, lookup)) << "anyone may read the map";
    EXPECT_EQ(lookup.entries.size(), 1u);
}

TEST(MapperService, BadCallsFault) {
    MapperService service;
    const CallerInfo self{true, ::getpid(), "local"};
    Octets truncated = insertStub(1);
    truncated.pop_back();
    // The stubs for 0, 2, 3 and 5 do not fit their operations: cut short, filled with stray
    // octets, empty where arguments are due, or one octet too long. 7 and 0xffff fail by their
    // number, whatever the stub.
    const std::pair<std::uint16_t, Octets> cases[] = {
        {0, truncated},
        {2, {1, 2, 3}},
        {3, {}},
        {5, {0}},
        {7, {}},
        {0xffff, insertStub(1)},
    };
    for (const auto &[opnum, stub] : cases) {
        CallOutcome o = service.call(opnum, stub, self);
        EXPECT_NE(o.fault, RPC_S_OK) << "opnum " << opnum;
        EXPECT_TRUE(o.reply.empty());
    }
    EXPECT_EQ(service.call(7, {}, self).fault, RPC_S_PROCNUM_OUT_OF_RANGE);
    // The stub is well formed, but no inquiry was opened under this handle.
    EXPECT_EQ(service.call(2, encode(LookupRequest{0, {}, {}, 1, {0, *ParseUuid("11111111-2222-3333-4444-555555555555")}, 1}), self).fault,
              kFaultUnknownHandle);
    InqObjectReply object;
    ASSERT_TRUE(decode(service.call(5, {}, self).reply, object));
    EXPECT_TRUE(object.object.isNil());
}

} // namespace
} // namespace dmi::rpc::epm
