/*
 * Drives one endpoint map through inserts, deletes, lookups and map calls and checks its answers.
 * Short specs become encoded towers that go in as requests, and the towers that come back are
 * reduced to port numbers, which stand for the entries in the expectations. Two results are kept
 * apart throughout: the return value of a call, which reports a fault, and the status inside the
 * reply, which the insert and delete helpers hand back. Tests that need small limits or a clean
 * start assign a new map over the fixture's.
 */
#include "platform/epm/endpoint_map.h"

#include <gtest/gtest.h>

namespace dmi::rpc::epm {
namespace {

const Uuid kIfA = *ParseUuid("aaaaaaaa-0000-0000-0000-000000000001");
const Uuid kIfB = *ParseUuid("bbbbbbbb-0000-0000-0000-000000000002");
const Uuid kObj = *ParseUuid("0b0b0b0b-0000-0000-0000-000000000003");
const SyntaxId kNdr64{*ParseUuid("71710533-beba-4937-8319-b5dbef9ccc36"), 1, 0};
// Processes of two users and of root.
const Registrant kAlice{1, 1000}, kAlicesOther{2, 1000}, kBob{3, 1001}, kRoot{4, kRootUid};

struct Spec {
    Uuid iface = kIfA;
    std::uint16_t major = 1, minor = 0;
    std::uint16_t port = 0; // identifies the entry in expectations
    Uuid object{};
    Protseq protseq = Protseq::TcpIp;
    SyntaxId syntax = kNdr20Syntax;
};

// Fills the port and the socket name whatever the transport, since the number has to survive
// either way: port 4 also becomes "sock-4", from which portOf gets the 4 back.
Tower towerOf(const Spec &s) {
    Tower t;
    t.interface = {s.iface, s.major, s.minor};
    t.transferSyntax = s.syntax;
    t.protseq = s.protseq;
    t.port = s.port;
    t.ipv4 = {127, 0, 0, 1};
    t.socketName = "sock-" + std::to_string(s.port);
    return t;
}

EntryRecord record(const Spec &s) { return {s.object, encodeTower(towerOf(s)), "entry"}; }

// Undoes towerOf. Over TCP the number is the port itself; otherwise it is what follows the five
// characters of "sock-". The tower must parse, as the result is dereferenced at once.
std::uint16_t portOf(const Octets &tower) {
    Tower t = *parseTower(tower);
    return t.protseq == Protseq::TcpIp ? t.port : static_cast<std::uint16_t>(std::stoi(t.socketName.substr(5)));
}

class EndpointMapTest : public ::testing::Test {
protected:
    // Expects the call itself to succeed and returns the status from the reply, so a refusal such
    // as RPC_S_OUT_OF_RESOURCES reaches the test as a value. Requests that make the call fail have
    // to go to the map directly.
    RpcStatus insert(std::vector<Spec> specs, const Registrant &by = kAlice, bool replace = false) {
        InsertRequest request{{}, replace};
        for (const Spec &s : specs) request.entries.push_back(record(s));
        StatusReply reply;
        EXPECT_EQ(map.insert(request, by, reply), RPC_S_OK);
        return reply.status;
    }

    RpcStatus remove(std::vector<Spec> specs, const Registrant &by = kAlice) {
        DeleteRequest request;
        for (const Spec &s : specs) request.entries.push_back(record(s));
        StatusReply reply;
        EXPECT_EQ(map.remove(request, by, reply), RPC_S_OK);
        return reply.status;
    }

    RpcStatus mgmtDelete(const Spec &s, const Registrant &by, std::optional<Uuid> object = std::nullopt) {
        StatusReply reply;
        EXPECT_EQ(map.mgmtDelete({object.has_value(), object, encodeTower(towerOf(s))}, by, reply), RPC_S_OK);
        return reply.status;
    }

    // Every entry a lookup finds, page by page, as ports.
    std::vector<std::uint16_t> lookupAll(LookupRequest request, RpcStatus *status = nullptr) {
        std::vector<std::uint16_t> ports;
        // The bound ends the test even if the map keeps handing out a handle.
        for (int page = 0; page < 100; ++page) {
            LookupReply reply;
            EXPECT_EQ(map.lookup(request, reply), RPC_S_OK);
            for (const EntryRecord &e : reply.entries) ports.push_back(portOf(*e.tower));
            if (status) *status = reply.status;
            // A null handle marks the last page. Passing it on instead would start the inquiry
            // again from its first entry.
            if (reply.handle.isNull()) break;
            request.handle = reply.handle;
        }
        return ports;
    }

    // Makes a single call and does not follow the handle, so the answer must fit in max towers. It
    // also checks that kWireNotRegistered comes back exactly when no tower does.
    std::vector<std::uint16_t> mapPorts(const Spec &wanted, std::optional<Uuid> object = std::nullopt,
                                        std::uint32_t max = kMaxPerCall) {
        MapRequest request{object, encodeTower(towerOf(wanted)), {}, max};
        MapReply reply;
        EXPECT_EQ(map.map(request, reply), RPC_S_OK);
        std::vector<std::uint16_t> ports;
        for (const auto &t : reply.towers) ports.push_back(portOf(*t));
        EXPECT_EQ(reply.status, ports.empty() ? kWireNotRegistered : RPC_S_OK);
        return ports;
    }

    EndpointMap map;
};

TEST_F(EndpointMapTest, LookupSelectsByInquiryTypeAndVersionOption) {
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 2, 2}, {kIfA, 2, 0, 3}, {kIfB, 1, 0, 4, kObj}, {kIfA, 1, 1, 5, kObj},
                      {kIfA, 0, 9, 6}}),
              RPC_S_OK);
    struct Case {
        const char *name;
        std::uint32_t inquiry;
        std::optional<Uuid> object;
        std::optional<SyntaxId> iface;
        std::uint32_t vers;
        std::vector<std::uint16_t> ports;
    };
    // The version cases ask for 1.1. Compatible keeps 1.2 and 1.1 (ports 2 and 5) but not 1.0 or
    // 2.0. Up to keeps 1.0, 1.1 and also 0.9 (ports 1, 5 and 6), because a lower major counts as
    // earlier whatever its minor. The expected order is that of insertion, and it has to hold
    // across the pages of two that the loop asks for.
    const Case cases[] = {
        {"all elements ignore the rest", kAllElements, kObj, SyntaxId{kIfB}, 99, {1, 2, 3, 4, 5, 6}},
        {"interface, any version", kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 1}, kVersAll, {1, 2, 3, 5, 6}},
        {"compatible: same major, minor at least", kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 1}, kVersCompatible, {2, 5}},
        {"exact", kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 1}, kVersExact, {5}},
        {"major only", kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 1}, kVersMajorOnly, {1, 2, 5}},
        {"up to", kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 1}, kVersUpTo, {1, 5, 6}},
        {"object", kMatchByObject, kObj, std::nullopt, 0, {4, 5}},
        {"no object means the nil object", kMatchByObject, std::nullopt, std::nullopt, 0, {1, 2, 3, 6}},
        {"both", kMatchByBoth, kObj, SyntaxId{kIfA, 1, 0}, kVersCompatible, {5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookupAll({c.inquiry, c.object, c.iface, c.vers, {}, 2}), c.ports);
    }

    RpcStatus status = RPC_S_OK;
    EXPECT_TRUE(lookupAll({kMatchByInterface, std::nullopt, SyntaxId{kIfB, 7}, kVersExact, {}, 10}, &status).empty());
    EXPECT_EQ(status, kWireNotRegistered);
    // Bad arguments are reported in the reply's status while the call returns RPC_S_OK, which
    // lookupAll checks: an unknown inquiry type, an inquiry by interface that names none, and an
    // unknown version option.
    lookupAll({7, std::nullopt, std::nullopt, kVersAll, {}, 10}, &status);
    EXPECT_EQ(status, ERROR_INVALID_PARAMETER);
    lookupAll({kMatchByInterface, std::nullopt, std::nullopt, kVersAll, {}, 10}, &status);
    EXPECT_EQ(status, ERROR_INVALID_PARAMETER);
    lookupAll({kMatchByInterface, std::nullopt, SyntaxId{kIfA}, 6, {}, 10}, &status);
    EXPECT_EQ(status, RPC_S_INVALID_VERS_OPTION);
    EXPECT_EQ(map.openHandles(), 0u);
}

TEST_F(EndpointMapTest, LookupPagesThroughAHandleThatEndsWithTheLastPage) {
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}, {kIfA, 1, 0, 3}, {kIfA, 1, 0, 4}, {kIfA, 1, 0, 5}}), RPC_S_OK);
    LookupRequest request{kAllElements, std::nullopt, std::nullopt, kVersAll, {}, 2};
    LookupReply first;
    ASSERT_EQ(map.lookup(request, first), RPC_S_OK);
    ASSERT_EQ(first.entries.size(), 2u);
    ASSERT_FALSE(first.handle.isNull());
    EXPECT_EQ(first.maxEntries, 2u);

    ASSERT_EQ(remove({{kIfA, 1, 0, 3}}), RPC_S_OK); // gone before its page: skipped
    request.handle = first.handle;
    LookupReply second;
    ASSERT_EQ(map.lookup(request, second), RPC_S_OK);
    ASSERT_EQ(second.entries.size(), 2u);
    EXPECT_EQ(portOf(*second.entries[0].tower), 4);
    EXPECT_EQ(second.status, RPC_S_OK);
    EXPECT_TRUE(second.handle.isNull()) << "the page that exhausts the inquiry closes its handle";
    EXPECT_EQ(map.openHandles(), 0u);

    LookupReply stale;
    // Using the closed handle again is a fault of the call, not a status in the reply. Freeing it
    // faults too, whereas freeing a null handle succeeds.
    EXPECT_EQ(map.lookup(request, stale), kFaultUnknownHandle);
    HandleFreeReply freed;
    EXPECT_EQ(map.freeHandle({request.handle}, freed), kFaultUnknownHandle);
    EXPECT_EQ(map.freeHandle({ContextHandle{}}, freed), RPC_S_OK);
}

TEST_F(EndpointMapTest, HandlesBelongToTheirKindOfInquiryAndCanBeFreedEarly) {
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}, {kIfA, 1, 0, 3}}), RPC_S_OK);
    LookupReply lookup;
    ASSERT_EQ(map.lookup({kAllElements, std::nullopt, std::nullopt, kVersAll, {}, 1}, lookup), RPC_S_OK);
    MapReply mapped;
    ASSERT_EQ(map.map({std::nullopt, encodeTower(towerOf({})), {}, 1}, mapped), RPC_S_OK);
    ASSERT_FALSE(mapped.handle.isNull());
    // The lookup's handle is live but was opened by another operation, so map must not accept it.
    // The count of 2 afterwards shows that the refusal closed neither inquiry.
    EXPECT_EQ(map.map({std::nullopt, std::nullopt, lookup.handle, 1}, mapped), kFaultUnknownHandle);
    EXPECT_EQ(map.openHandles(), 2u);

    HandleFreeReply freed;
    ASSERT_EQ(map.freeHandle({lookup.handle}, freed), RPC_S_OK);
    EXPECT_TRUE(freed.handle.isNull());
    EXPECT_EQ(map.openHandles(), 1u);
    LookupReply after;
    EXPECT_EQ(map.lookup({kAllElements, std::nullopt, std::nullopt, kVersAll, lookup.handle, 1}, after),
              kFaultUnknownHandle);
}

TEST_F(EndpointMapTest, HandleTableIsBoundedAndDropsTheLeastRecentlyUsed) {
    map = EndpointMap(MapLimits{100, 2});
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}}), RPC_S_OK);
    LookupRequest request{kAllElements, std::nullopt, std::nullopt, kVersAll, {}, 1};
    std::vector<ContextHandle> handles;
    for (int i = 0; i < 3; ++i) {
        LookupReply reply;
        ASSERT_EQ(map.lookup(request, reply), RPC_S_OK);
        handles.push_back(reply.handle);
        if (i == 1) { // touch the first so that the second becomes the oldest
            LookupReply touch;
            HandleFreeReply ignored;
            (void)ignored;
            // Asking for no entries refreshes the handle without moving its position: the page
            // read from handles[0] at the end still finds the second entry.
            request.maxEntries = 0;
            request.handle = handles[0];
            ASSERT_EQ(map.lookup(request, touch), RPC_S_OK);
            request = {kAllElements, std::nullopt, std::nullopt, kVersAll, {}, 1};
        }
    }
    EXPECT_EQ(map.openHandles(), 2u);
    LookupReply reply;
    request.handle = handles[1];
    EXPECT_EQ(map.lookup(request, reply), kFaultUnknownHandle);
    // Handles 0 and 2 survive, each with one of its two entries still to give. Without the touch,
    // handle 0 would have been the oldest and the one dropped.
    for (int kept : {0, 2}) {
        request.handle = handles[kept];
        EXPECT_EQ(map.lookup(request, reply), RPC_S_OK);
        EXPECT_EQ(reply.entries.size(), 1u);
    }
}

TEST_F(EndpointMapTest, MapMatchesTransportInterfaceVersionSyntaxAndObject) {
    ASSERT_EQ(insert({{kIfA, 1, 2, 1}, {kIfA, 1, 4, 2, kObj}, {kIfA, 2, 0, 3}, {kIfA, 1, 3, 4, {}, Protseq::LocalSocket},
                      {kIfA, 1, 5, 5, {}, Protseq::TcpIp, kNdr64}, {kIfB, 1, 0, 6}}),
              RPC_S_OK);
    struct Case {
        const char *name;
        Spec wanted;
        std::optional<Uuid> object;
        std::vector<std::uint16_t> ports;
    };
    // Asking for 1.2 finds port 1, which is 1.2, while port 2 (1.4) belongs to an object, port 4
    // (1.3) is local and port 5 (1.5) uses another syntax. That is also why 1.3 finds nothing.
    // With kObj, interface A yields port 2 and not port 1 as well, but interface B has no entry
    // for the object and falls back to port 6.
    const Case cases[] = {
        {"same major, minor up to the entry's", {kIfA, 1, 2}, std::nullopt, {1}},
        {"a newer minor than registered", {kIfA, 1, 3}, std::nullopt, {}},
        {"another major", {kIfA, 2, 0}, std::nullopt, {3}},
        {"the local transport", {kIfA, 1, 0, 0, {}, Protseq::LocalSocket}, std::nullopt, {4}},
        {"another transfer syntax", {kIfA, 1, 0, 0, {}, Protseq::TcpIp, kNdr64}, std::nullopt, {5}},
        {"entries of the object first", {kIfA, 1, 0}, kObj, {2}},
        {"else those without an object", {kIfB, 1, 0}, kObj, {6}},
        {"the nil object asks for entries without one", {kIfA, 1, 0}, Uuid{}, {1}},
        {"no such interface", {kIfB, 3, 0}, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mapPorts(c.wanted, c.object), c.ports);
    }
    // A tower of a transport this map does not serve matches nothing.
    Octets pipe = encodeTower(towerOf({kIfA, 1, 0}));
    // Counted from the end, the address floor takes 9 octets, the port 2 and its length 2, which
    // makes the 14th the protocol identifier of the port floor. The tower stays well formed, so
    // the answer is a status and not a fault.
    pipe[pipe.size() - 14] = 0x0f; // the port floor becomes a pipe floor
    MapReply reply;
    ASSERT_EQ(map.map({std::nullopt, pipe, {}, 1}, reply), RPC_S_OK);
    EXPECT_EQ(reply.status, kWireNotRegistered);
    ASSERT_EQ(map.map({std::nullopt, std::nullopt, {}, 1}, reply), RPC_S_OK);
    EXPECT_EQ(reply.status, kWireNotRegistered);
    EXPECT_EQ(map.openHandles(), 0u);
}

TEST_F(EndpointMapTest, MapPagesLikeLookup) {
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}, {kIfA, 1, 0, 3}}), RPC_S_OK);
    MapRequest request{std::nullopt, encodeTower(towerOf({})), {}, 2};
    MapReply reply;
    ASSERT_EQ(map.map(request, reply), RPC_S_OK);
    EXPECT_EQ(reply.towers.size(), 2u);
    EXPECT_EQ(reply.maxTowers, 2u);
    ASSERT_FALSE(reply.handle.isNull());
    request.handle = reply.handle;
    // The same reply object goes in again, so a size of 1 also shows that the first page's towers
    // are replaced and not added to.
    ASSERT_EQ(map.map(request, reply), RPC_S_OK);
    ASSERT_EQ(reply.towers.size(), 1u);
    EXPECT_EQ(portOf(*reply.towers[0]), 3);
    EXPECT_TRUE(reply.handle.isNull());
}

TEST_F(EndpointMapTest, InsertDeleteAndReplaceWithinOneUser) {
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK);
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK);
    ASSERT_EQ(insert({{kIfA, 1, 0, 2}}, kAlicesOther), RPC_S_OK);
    EXPECT_EQ(map.entries().size(), 2u) << "the same element twice from one process is one entry";

    EXPECT_EQ(remove({{kIfA, 1, 0, 9}}), kWireNotRegistered);
    // The first element exists and the second does not. Removing as the request is read would lose
    // port 1 before the miss is found.
    EXPECT_EQ(remove({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 9}}), kWireNotRegistered);
    EXPECT_EQ(map.entries().size(), 2u) << "a failed delete removes nothing";

    // Replace drops the process's entries of the same interface, major version, object and transport.
    ASSERT_EQ(insert({{kIfA, 1, 1, 3}}, kAlicesOther, true), RPC_S_OK);
    // Port 2 went because owner 2 had registered it with the same major version, though its minor
    // was 0 and not 1. Port 1 has the same interface and user but came from owner 1, so it stays.
    EXPECT_EQ(mapPorts({kIfA, 1, 0}), (std::vector<std::uint16_t>{1, 3}));

    EXPECT_EQ(map.removeOwner(kAlice.owner), 1u);
    EXPECT_EQ(mapPorts({kIfA, 1, 0}), (std::vector<std::uint16_t>{3}));
    EXPECT_EQ(remove({{kIfA, 1, 1, 3}}), RPC_S_OK) << "any process of the user may remove it";
    EXPECT_TRUE(map.entries().empty());

    ASSERT_EQ(insert({{kIfA, 1, 0, 4}}), RPC_S_OK);
    EXPECT_EQ(mgmtDelete({kIfA, 1, 0, 4}, kAlice, kObj), kWireNotRegistered)
        << "the object must match when one is specified";
    EXPECT_EQ(mgmtDelete({kIfA, 1, 0, 4}, kAlice), RPC_S_OK);
    EXPECT_TRUE(map.entries().empty());
}

TEST_F(EndpointMapTest, EntriesAreRemovedOnlyByTheirUserOrRoot) {
    struct Case {
        const char *name;
        Registrant by;
        RpcStatus status;
    };
    const Case cases[] = {
        {"another user", kBob, ERROR_ACCESS_DENIED},
        {"another process of the same user", kAlicesOther, RPC_S_OK},
        {"root", kRoot, RPC_S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        map = EndpointMap();
        ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}}), RPC_S_OK);
        EXPECT_EQ(remove({{kIfA, 1, 0, 1}}, c.by), c.status);
        EXPECT_EQ(mgmtDelete({kIfA, 1, 0, 2}, c.by), c.status);
        EXPECT_EQ(map.entries().size(), c.status == RPC_S_OK ? 0u : 2u);
    }
    // Root may register beside a user; each then removes only what it may.
    map = EndpointMap();
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK);
    // The element equals Alice's, but it comes from another registrant, so the map now holds two
    // entries for it.
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}}, kRoot), RPC_S_OK);
    // Both entries match. Alice's is removed and root's is left, and the call still reports
    // success. Bob's attempt further down then matches root's entry alone and is denied.
    EXPECT_EQ(mgmtDelete({kIfA, 1, 0, 1}, kAlice), RPC_S_OK);
    ASSERT_EQ(map.entries().size(), 1u);
    EXPECT_EQ(map.entries().begin()->second.uid, kRootUid);
    EXPECT_EQ(mgmtDelete({kIfA, 1, 0, 1}, kBob), ERROR_ACCESS_DENIED);
}

TEST_F(EndpointMapTest, UsersOfferTheSameInterfaceAndRootIsGivenFirst) {
    // Alice, then Bob (as a second user's indication listener would), then root.
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK);
    ASSERT_EQ(insert({{kIfA, 1, 5, 2}}, kBob), RPC_S_OK);
    ASSERT_EQ(insert({{kIfA, 1, 0, 3}}, kRoot), RPC_S_OK);
    ASSERT_EQ(insert({{kIfA, 1, 0, 4}}, kAlicesOther), RPC_S_OK);
    // Root's port 3 moves to the front; the others keep the order of registration, 1, 2, 4,
    // without regard to user or to Bob's higher minor version.
    EXPECT_EQ(mapPorts({kIfA, 1, 0}), (std::vector<std::uint16_t>{3, 1, 2, 4})) << "root's entries are given first";
    EXPECT_EQ(lookupAll({kMatchByInterface, std::nullopt, SyntaxId{kIfA, 1, 0}, kVersMajorOnly, {}, 10}),
              (std::vector<std::uint16_t>{1, 2, 3, 4}))
        << "a lookup lists them in the order they came";
    EXPECT_EQ(remove({{kIfA, 1, 0, 3}}, kBob), ERROR_ACCESS_DENIED) << "nor may Bob remove root's";
}

TEST_F(EndpointMapTest, EachUserButRootHoldsAShareOfTheMap) {
    map = EndpointMap(MapLimits{64, 8}); // a sixteenth: 4 entries a user
    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}, {kIfA, 1, 0, 3}, {kIfA, 1, 0, 4}}), RPC_S_OK);
    EXPECT_EQ(insert({{kIfB, 1, 0, 5}}, kAlicesOther), RPC_S_OUT_OF_RESOURCES) << "the share is the user's";
    EXPECT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK) << "an element it already has";
    // Five new entries exceed the share of four even after the old four are discounted. The
    // refusal has to come before the old ones are dropped.
    EXPECT_EQ(insert({{kIfA, 1, 0, 5}, {kIfA, 1, 0, 6}, {kIfA, 1, 0, 7}, {kIfA, 1, 0, 8}, {kIfA, 1, 0, 9}}, kAlice, true),
              RPC_S_OUT_OF_RESOURCES);
    EXPECT_EQ(mapPorts({kIfA, 1, 0}), (std::vector<std::uint16_t>{1, 2, 3, 4})) << "a refused replace keeps what it replaces";
    EXPECT_EQ(insert({{kIfA, 1, 0, 5}, {kIfA, 1, 0, 6}}, kAlice, true), RPC_S_OK) << "what it replaces frees its share";

    EXPECT_EQ(insert({{kIfB, 1, 0, 10}, {kIfB, 1, 0, 11}, {kIfB, 1, 0, 12}, {kIfB, 1, 0, 13}}, kBob), RPC_S_OK);
    std::vector<Spec> many;
    // Alice now holds 2 entries and Bob 4, so root's 58, on ports 100 to 157, fill the map to
    // exactly 64 and the next one is refused. kObj serves merely as another interface identifier
    // here.
    for (std::uint16_t port = 100; port < 158; ++port) many.push_back({kObj, 1, 0, port});
    EXPECT_EQ(insert(many, kRoot), RPC_S_OK) << "root is bound by the total only";
    EXPECT_EQ(insert({{kObj, 1, 0, 999}}, kRoot), RPC_S_OUT_OF_RESOURCES);
    EXPECT_EQ(map.entries().size(), 64u);

    // The third limit sets the share outright: with 2 in place of a sixteenth, three entries are
    // too many and two fit.
    map = EndpointMap(MapLimits{64, 8, 2});
    EXPECT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}, {kIfA, 1, 0, 3}}), RPC_S_OUT_OF_RESOURCES);
    EXPECT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}}), RPC_S_OK);
}

TEST_F(EndpointMapTest, BadEntriesAndFullMapsChangeNothing) {
    map = EndpointMap(MapLimits{3, 8, 3});
    Octets malformed = encodeTower(towerOf({}));
    malformed.pop_back();
    Octets other = encodeTower(towerOf({}));
    other[other.size() - 14] = 0x0f;

    StatusReply reply;
    // A tower that cannot be parsed fails the call itself; one that parses but cannot be
    // registered gives EPT_S_INVALID_ENTRY in the reply. A good entry comes first in both
    // requests, and the map must still be empty afterwards, so nothing is stored until the whole
    // request has been checked.
    EXPECT_EQ(map.insert({{record({kIfA, 1, 0, 1}), {Uuid{}, malformed, ""}}, false}, kAlice, reply), RPC_X_BAD_STUB_DATA);
    ASSERT_EQ(map.insert({{record({kIfA, 1, 0, 1}), {Uuid{}, other, ""}}, false}, kAlice, reply), RPC_S_OK);
    EXPECT_EQ(reply.status, EPT_S_INVALID_ENTRY);
    ASSERT_EQ(map.insert({{{Uuid{}, std::nullopt, ""}}, false}, kAlice, reply), RPC_S_OK);
    EXPECT_EQ(reply.status, EPT_S_INVALID_ENTRY);
    // One tower is TCP with port 0, the other local with its name cleared. The local one keeps
    // port 1, which must not stand in for the missing name.
    for (Tower noEndpoint : {towerOf({kIfA, 1, 0, 0}), towerOf({kIfA, 1, 0, 1, {}, Protseq::LocalSocket})}) {
        noEndpoint.socketName.clear();
        ASSERT_EQ(map.insert({{{Uuid{}, encodeTower(noEndpoint), ""}}, false}, kAlice, reply), RPC_S_OK);
        EXPECT_EQ(reply.status, EPT_S_INVALID_ENTRY) << "an entry must name its endpoint";
    }
    EXPECT_EQ(map.remove({{{Uuid{}, malformed, ""}}}, kAlice, reply), RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(map.mgmtDelete({false, std::nullopt, malformed}, kAlice, reply), RPC_X_BAD_STUB_DATA);
    MapReply mapped;
    EXPECT_EQ(map.map({std::nullopt, malformed, {}, 1}, mapped), RPC_X_BAD_STUB_DATA);
    EXPECT_TRUE(map.entries().empty());

    ASSERT_EQ(insert({{kIfA, 1, 0, 1}, {kIfA, 1, 0, 2}}), RPC_S_OK);
    // One place is free and two are asked for. The request is refused as a whole, and port 3 fits
    // by itself afterwards.
    EXPECT_EQ(insert({{kIfA, 1, 0, 3}, {kIfA, 1, 0, 4}}), RPC_S_OUT_OF_RESOURCES);
    EXPECT_EQ(map.entries().size(), 2u);
    EXPECT_EQ(insert({{kIfA, 1, 0, 3}}), RPC_S_OK);
    EXPECT_EQ(insert({{kIfA, 1, 0, 1}}), RPC_S_OK) << "a full map still takes an element it already has";
}

} // namespace
} // namespace dmi::rpc::epm
