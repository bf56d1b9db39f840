/*
 * Runs the operations a management caller can request against a database that holds the built-in
 * components and one component added from the sample MIF. A test makes a Call from the database, a
 * session and a memory arena, passes it to an operation, and checks the status, the reply and what
 * a later read sees. The session tells callers apart for reservations and carries the language,
 * while the observers show which changes took effect. The later tests cover file names, null
 * pointers, lack of memory and concurrent use.
 */
#include "provider/operations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "provider/provider_component.h"
#include "provider/status_codes.h"
#include "sample_mif.h"
#include "test_support.h"

namespace dmi::provider {
namespace {

using testing::Records;
using testing::TextOf;
using testing::TextsOf;

class Operations : public ::testing::Test {
protected:
    // The machine root does not exist, so the results do not depend on the host. A failed
    // assertion here makes GoogleTest skip the test's body, which relies on the sample being
    // installed as the first added component.
    void SetUp() override {
        std::vector<std::string> log;
        database = StartDatabase(testing::EmptyMachine("/nonexistent-machine-root"), &log);
        ASSERT_TRUE(database);
        DmiStringList *errors = nullptr;
        ASSERT_EQ(AddComponent(call(), records.File(testing::kSampleMif), &pump, &errors), 0u) << ::testing::PrintToString(TextsOf(errors));
        ASSERT_EQ(pump, kFirstAddedComponentId);
    }

    // Both calls share the database and the arena and differ in the session, which is what makes
    // them two callers when an attribute is reserved.
    Call call() { return {*database, session, memory}; }
    Call other() { return {*database, otherSession, memory}; }

    DmiErrorStatus Get(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys, DmiDataUnion **out) {
        return GetAttribute(call(), comp, group, attrib, keys, out);
    }
    // Reads the 32-bit integer member without looking at the type, so it is for integer
    // attributes. Without a value it returns a number that no test expects, so the comparison
    // fails too.
    DmiInteger IntegerAt(DmiId group, DmiId attrib, DmiAttributeValues *keys = nullptr) {
        DmiDataUnion *value = nullptr;
        EXPECT_EQ(Get(pump, group, attrib, keys, &value), 0u);
        return value ? value->value.integer : -12345;
    }
    // Names the row by attribute 1 alone, which is the whole key of the sample's pump table, group
    // 3.
    DmiAttributeValues *Key(DmiInteger index) { return records.Values({{1, records.Integer(index)}}); }

    std::unique_ptr<Database> database;
    Session session;
    Session otherSession;
    ArenaMemory memory;
    Records records;
    DmiId pump = 0;
};

TEST_F(Operations, ListComponentsWalksByMode) {
    struct Case {
        DmiRequestMode mode;
        DmiUnsigned maxCount;
        DmiId id;
        DmiErrorStatus status;
        std::vector<DmiId> ids;
    };
    // A first request ignores the given ID, so 77 does no harm, and a count of 0 means no limit. A
    // next request starts after the ID, a unique one at the ID itself and goes on to fill its
    // count: three from 7 are 7, 8 and 32, across the gap in the numbers. When nothing is left the
    // status says so instead of giving an empty list.
    const Case cases[] = {
        {DMI_FIRST, 0, 77, 0, {1, 2, 3, 4, 5, 6, 7, 8, 32}},
        {DMI_FIRST, 2, 0, 0, {1, 2}},
        {DMI_NEXT, 2, 2, 0, {3, 4}},
        {DMI_NEXT, 0, 8, 0, {32}},
        {DMI_NEXT, 0, 32, status::kComponentNotFound, {}},
        {DMI_UNIQUE, 1, 4, 0, {4}},
        {DMI_UNIQUE, 3, 7, 0, {7, 8, 32}},
        {DMI_UNIQUE, 1, 9, status::kComponentNotFound, {}},
        {static_cast<DmiRequestMode>(3), 1, 1, status::kIllFormedCommand, {}},
    };
    for (const Case &c : cases) {
        DmiComponentList *list = nullptr;
        EXPECT_EQ(ListComponents(call(), c.mode, c.maxCount, 0, 0, c.id, &list), c.status) << c.mode << " " << c.id;
        std::vector<DmiId> ids;
        // The list stays null when the operation fails, so the loop tests it before reading the
        // size.
        for (DmiUnsigned i = 0; list && i < list->size; ++i) ids.push_back(list->list[i].id);
        EXPECT_EQ(ids, c.ids) << c.mode << " " << c.id;
    }
}

TEST_F(Operations, PragmaAndDescriptionOnlyWhenAsked) {
    DmiGroupList *groups = nullptr;
    ASSERT_EQ(ListGroups(call(), DMI_UNIQUE, 1, 0, 0, pump, 2, &groups), 0u);
    EXPECT_EQ(groups->list[0].pragma, nullptr);
    ASSERT_EQ(ListGroups(call(), DMI_UNIQUE, 1, 1, 1, pump, 2, &groups), 0u);
    EXPECT_EQ(TextOf(groups->list[0].pragma), "SNMP:1.3.6.1.4.1.99999");
    EXPECT_EQ(groups->list[0].description, nullptr); // the MIF gives none
    // A null key list marks a group that is not a table and has a single row.
    EXPECT_EQ(groups->list[0].keyList, nullptr);

    DmiComponentList *components = nullptr;
    ASSERT_EQ(ListComponents(call(), DMI_UNIQUE, 1, 0, 1, pump, &components), 0u);
    EXPECT_EQ(TextOf(components->list[0].name), "Ashgrove PC-3");
    EXPECT_NE(components->list[0].description, nullptr);
}

TEST_F(Operations, ListsGroupsAttributesClassNamesAndLanguages) {
    DmiGroupList *groups = nullptr;
    ASSERT_EQ(ListGroups(call(), DMI_FIRST, 0, 0, 0, kProviderComponentId, 0, &groups), 0u);
    ASSERT_EQ(groups->size, 3u);
    EXPECT_EQ(TextOf(groups->list[1].className), kSubscriptionClass);
    ASSERT_NE(groups->list[1].keyList, nullptr);
    EXPECT_EQ(groups->list[1].keyList->size, 4u);
    // Group 3 is the last of the component, so going on from it is reported as not found, which
    // ends a caller's walk.
    EXPECT_EQ(ListGroups(call(), DMI_NEXT, 0, 0, 0, pump, 3, &groups), status::kGroupNotFound);
    EXPECT_EQ(ListGroups(call(), DMI_FIRST, 0, 0, 0, 999, 0, &groups), status::kComponentNotFound);

    DmiAttributeList *attributes = nullptr;
    // Starts after attribute 4 and takes two, so it returns attributes 5 and 6.
    ASSERT_EQ(ListAttributes(call(), DMI_NEXT, 2, 0, 0, pump, 2, 4, &attributes), 0u);
    ASSERT_EQ(attributes->size, 2u);
    EXPECT_EQ(attributes->list[0].id, 5u);
    EXPECT_EQ(attributes->list[0].type, MIF_INTEGER);
    ASSERT_NE(attributes->list[0].enumList, nullptr);
    EXPECT_EQ(attributes->list[0].enumList->size, 3u);
    EXPECT_EQ(attributes->list[0].access, MIF_READ_WRITE);
    EXPECT_EQ(attributes->list[1].type, MIF_COUNTER64);
    // The status names the level that is missing: here the group exists and the attribute does
    // not, while the next request already fails at the group.
    EXPECT_EQ(ListAttributes(call(), DMI_UNIQUE, 1, 0, 0, pump, 2, 99, &attributes), status::kAttributeNotFound);
    EXPECT_EQ(ListAttributes(call(), DMI_UNIQUE, 1, 0, 0, pump, 9, 1, &attributes), status::kGroupNotFound);

    DmiClassNameList *classes = nullptr;
    ASSERT_EQ(ListClassNames(call(), 0, pump, &classes), 0u);
    ASSERT_EQ(classes->size, 3u);
    EXPECT_EQ(classes->list[2].id, 3u);
    EXPECT_EQ(TextOf(classes->list[2].className), "ASHGROVE|Pump|001");
    // The first argument after the call is the greatest number of names to return, with 0 for all
    // of them; here 1 cuts the three down to one.
    ASSERT_EQ(ListClassNames(call(), 1, pump, &classes), 0u);
    EXPECT_EQ(classes->size, 1u);

    DmiStringList *languages = nullptr;
    ASSERT_EQ(ListLanguages(call(), 0, pump, &languages), 0u);
    EXPECT_EQ(TextsOf(languages), std::vector<std::string>{"en|US|iso8859-1"});
}

TEST_F(Operations, ListComponentsByClassAndKeys) {
    struct Case {
        std::string className;
        DmiAttributeValues *keys;
        DmiErrorStatus status;
        std::vector<DmiId> ids;
        bool exact;
    };
    // A class name may leave out its last parts but may not cut one short: "ASHGROVE|Pump" finds
    // the component as an inexact match and "ASHGROVE|Pu" finds nothing. Given keys, the class
    // must also have that row, so key 3 matches and key 4 does not. The settings group has no
    // keys, so asking for it with one finds nothing.
    const Case cases[] = {
        {"ASHGROVE|Pump|001", nullptr, 0, {pump}, true},
        {"ASHGROVE|Pump", nullptr, 0, {pump}, false},
        {"ASHGROVE|Pu", nullptr, status::kComponentNotFound, {}, false},
        {"DMTF|SPFilterInformation|1.0", nullptr, 0, {1}, true},
        {"ASHGROVE|Pump|001", Key(3), 0, {pump}, true},
        {"ASHGROVE|Pump|001", Key(4), status::kComponentNotFound, {}, false},
        {"ASHGROVE|Settings|001", Key(3), status::kComponentNotFound, {}, false},
        {"", nullptr, status::kIllFormedCommand, {}, false},
    };
    for (const Case &c : cases) {
        DmiComponentList *list = nullptr;
        EXPECT_EQ(ListComponentsByClass(call(), DMI_FIRST, 0, 0, 0, 0, records.String(c.className), c.keys, &list),
                  c.status)
            << c.className;
        std::vector<DmiId> ids;
        for (DmiUnsigned i = 0; list && i < list->size; ++i) ids.push_back(list->list[i].id);
        EXPECT_EQ(ids, c.ids) << c.className;
        // Exactness can be checked just where a component was found, since a refused request
        // leaves no list.
        if (list && list->size) {
            EXPECT_EQ(list->list[0].exactMatch != 0, c.exact) << c.className;
        }
    }
    DmiComponentList *list = nullptr;
    EXPECT_EQ(ListComponentsByClass(call(), DMI_FIRST, 0, 0, 0, 0, nullptr, nullptr, &list), status::kIllFormedCommand);
}

TEST_F(Operations, GetAttributeAnswersOrSaysWhyNot) {
    struct Case {
        DmiId comp, group, attrib;
        DmiAttributeValues *keys;
        DmiErrorStatus status;
    };
    // Claims one key but has no array behind it, which must be refused before the keys are read.
    DmiAttributeValues wrongType{1, nullptr};
    // Each reason for having no value has its own status. Keys are judged before the row is looked
    // up: a key on the wrong attribute or of the wrong type is an illegal key, and a well-formed
    // key without a row is a missing row.
    const Case cases[] = {
        {pump, 2, 1, nullptr, 0},
        {pump, 2, 3, nullptr, status::kIllegalToGet},
        {pump, 2, 4, nullptr, status::kDirectInterfaceNotRegistered},
        {pump, 1, 3, nullptr, status::kValueUnknown},
        {pump, 1, 4, nullptr, status::kAttributeNotSupported},
        {pump, 2, 9, nullptr, status::kAttributeNotFound},
        {pump, 9, 1, nullptr, status::kGroupNotFound},
        {999, 1, 1, nullptr, status::kComponentNotFound},
        {pump, 2, 1, Key(1), status::kIllegalKeys},
        {pump, 3, 3, Key(2), 0},
        {pump, 3, 3, Key(9), status::kRowNotFound},
        {pump, 3, 3, records.Values({{2, records.Integer(1)}}), status::kIllegalKeys},
        {pump, 3, 3, records.Values({{1, records.Text("1")}}), status::kIllegalKeys},
        {pump, 3, 3, &wrongType, status::kIllFormedCommand},
        {pump, 3, 3, nullptr, 0}, // a table read without keys reads its first row
    };
    for (const Case &c : cases) {
        DmiDataUnion *value = nullptr;
        EXPECT_EQ(Get(c.comp, c.group, c.attrib, c.keys, &value), c.status) << c.comp << "/" << c.group << "/" << c.attrib;
        // The out pointer stays null on failure, so a caller cannot take an old or half-made value
        // for an answer.
        EXPECT_EQ(value != nullptr, c.status == 0);
    }
    DmiDataUnion *label = nullptr;
    ASSERT_EQ(Get(pump, 3, 3, nullptr, &label), 0u);
    EXPECT_EQ(TextOf(label->value.displayString), "spare");
    // The octet after the counted size is a terminator that the size leaves out, so the body can
    // also be read as a C string.
    EXPECT_EQ(label->value.displayString->body[label->value.displayString->size], '\0');
}

TEST_F(Operations, SetAttributeChecksEverythingFirst) {
    struct Case {
        DmiId group, attrib;
        DmiAttributeValues *keys;
        DmiDataUnion value;
        DmiErrorStatus status;
    };
    // This type is given no member of the value union, so there is nothing to read and the request
    // is ill-formed. The string below has a proper type but, being zeroed, a null pointer.
    DmiDataUnion noArm{};
    noArm.type = MIF_DATATYPE_4;
    DmiDataUnion nullString{};
    nullString.type = MIF_DISPLAYSTRING;
    // The cases run in order on one database, and the checks after the loop look at what they
    // left. Writing without keys to a table is refused, unlike reading, which takes the first row:
    // a write must say which row it means.
    const Case cases[] = {
        {2, 1, nullptr, records.Integer(70), 0},
        {2, 3, nullptr, records.Integer(1), 0},                       // write-only
        {2, 2, nullptr, records.Text("toolongtext"), status::kValueExceedsMaxSize},
        {2, 2, nullptr, records.Integer(1), status::kIllFormedCommand}, // wrong type
        {2, 5, nullptr, records.Integer(5), status::kEnumError},
        {2, 4, nullptr, records.Integer(5), status::kIllegalToSet},   // read-only, instrumented
        {1, 1, nullptr, records.Text("x"), status::kIllegalToSet},    // read-only
        {3, 1, Key(1), records.Integer(7), status::kIllegalToSet},    // a key
        {3, 3, Key(1), records.Text("new"), 0},
        {3, 3, Key(5), records.Text("new"), status::kRowNotFound},
        {3, 3, nullptr, records.Text("new"), status::kIllegalKeys},
        {2, 1, nullptr, noArm, status::kIllFormedCommand},
        {2, 2, nullptr, nullString, status::kIllFormedCommand},
        {9, 1, nullptr, records.Integer(1), status::kGroupNotFound},
    };
    for (const Case &c : cases) {
        // The operation takes a pointer to a value it could change, and the cases are const, so
        // each gets a copy.
        DmiDataUnion value = c.value;
        EXPECT_EQ(SetAttribute(call(), pump, c.group, c.attrib, c.keys, DMI_SET, &value), c.status)
            << c.group << "/" << c.attrib;
    }
    // The case without a union member aimed at this same attribute after 70 was written, so
    // finding 70 shows that the refused request changed nothing.
    EXPECT_EQ(IntegerAt(2, 1), 70);
    DmiDataUnion *label = nullptr;
    ASSERT_EQ(Get(pump, 3, 3, Key(1), &label), 0u);
    EXPECT_EQ(TextOf(label->value.displayString), "new");
    EXPECT_EQ(SetAttribute(call(), pump, 2, 1, nullptr, static_cast<DmiSetMode>(7), nullptr), status::kIllFormedCommand);
}

TEST_F(Operations, ReserveHoldsTheAttributeForItsSession) {
    DmiDataUnion value = records.Integer(5);
    ASSERT_EQ(SetAttribute(call(), pump, 2, 1, nullptr, DMI_RESERVE, &value), 0u);
    EXPECT_EQ(IntegerAt(2, 1), 32); // nothing written yet
    // A reservation shuts out the other session for writing as well as for reserving, until its
    // holder releases it.
    EXPECT_EQ(SetAttribute(other(), pump, 2, 1, nullptr, DMI_SET, &value), status::kIllegalToSet);
    EXPECT_EQ(SetAttribute(other(), pump, 2, 1, nullptr, DMI_RESERVE, &value), status::kIllegalToSet);
    ASSERT_EQ(SetAttribute(call(), pump, 2, 1, nullptr, DMI_RELEASE, &value), 0u);
    EXPECT_EQ(SetAttribute(other(), pump, 2, 1, nullptr, DMI_RESERVE, &value), 0u);
    // Ends the other session's hold without a release from it, as happens when a registration goes
    // away. The write that follows would be refused if the hold were still there.
    database->DropReservations(otherSession.id());
    EXPECT_EQ(SetAttribute(call(), pump, 2, 1, nullptr, DMI_SET, &value), 0u);
    EXPECT_EQ(IntegerAt(2, 1), 5);
}

// Every registration that ends drops its reservations; one that holds none must not wait for
// the calls in progress (nor stop the ones to come, as the exclusive lock does).
TEST_F(Operations, AnEndedRegistrationWithoutReservationsWaitsForNoCall) {
    // Declared outside the callback because a future from std::async waits in its destructor.
    // Inside, a drop that waits for the read would keep the read from ending, and the test would
    // hang instead of failing.
    std::future<void> dropped;
    bool waited = false;
    database->Read([&](const auto &) {
        dropped = std::async(std::launch::async, [&] { database->DropReservations(otherSession.id()); });
        // The read is still in progress here, so a drop that has not finished within two seconds
        // is taken to be waiting for it.
        waited = dropped.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
        return 0;
    });
    // With the read over, even a drop that did wait can finish, and it has to before the variables
    // it refers to go away.
    dropped.wait();
    EXPECT_FALSE(waited) << "it waited for a read in progress";
}

TEST_F(Operations, SetMultipleIsAllOrNothing) {
    DmiAttributeValues *good = records.Values({{1, records.Integer(11)}});
    // 99 is not among the values of that attribute's enumeration. This row comes second, so the
    // request fails after a row that is valid by itself.
    DmiAttributeValues *bad = records.Values({{2, records.Integer(99)}});
    DmiRowData rows[] = {{pump, 2, nullptr, nullptr, good}, {pump, 3, nullptr, Key(1), bad}};
    DmiMultiRowData data{2, rows};
    EXPECT_EQ(SetMultiple(call(), DMI_SET, &data), status::kEnumError);
    // The first row would have set 11. Finding the old 32 shows that the rows are all checked
    // before one of them is written.
    EXPECT_EQ(IntegerAt(2, 1), 32);
    rows[1].values = records.Values({{2, records.Integer(1)}});
    EXPECT_EQ(SetMultiple(call(), DMI_SET, &data), 0u);
    EXPECT_EQ(IntegerAt(2, 1), 11);
    EXPECT_EQ(IntegerAt(3, 2, Key(1)), 1);
    // Promises two rows but has no array, which must be caught before the rows are read.
    DmiMultiRowData broken{2, nullptr};
    EXPECT_EQ(SetMultiple(call(), DMI_SET, &broken), status::kIllFormedCommand);
}

TEST_F(Operations, GetMultipleWalksATableRowByRow) {
    DmiRowRequest request{pump, 3, DMI_FIRST, nullptr, nullptr};
    DmiMultiRowRequest requests{1, &request};
    std::vector<DmiInteger> walked;
    for (;;) {
        DmiMultiRowData *reply = nullptr;
        DmiErrorStatus result = GetMultiple(call(), &requests, &reply);
        // The walk ends with this status and not with an empty reply, so a caller has to treat it
        // as the end of the table and not as a failure.
        if (result == status::kRowNotFound) break;
        ASSERT_EQ(result, 0u);
        ASSERT_EQ(reply->size, 1u);
        const DmiRowData &row = reply->list[0];
        ASSERT_NE(row.keyList, nullptr);
        walked.push_back(row.keyList->list[0].data.value.integer);
        EXPECT_EQ(row.values->size, 3u);
        EXPECT_EQ(TextOf(row.className), "ASHGROVE|Pump|001");
        request.requestMode = DMI_NEXT;
        // The keys of the row just read say where to go on, so the last reply must still be alive
        // when the next request is made.
        request.keyList = row.keyList;
        // The table has three rows. The bound ends the test if a request returns the same row
        // again and again.
        ASSERT_LT(walked.size(), 10u);
    }
    EXPECT_EQ(walked, (std::vector<DmiInteger>{1, 2, 3}));

    // Asking for attribute 3 by its ID fails the whole request, because it is write-only, even
    // though the second row request is fine. A null ID list asks for what can be read and leaves
    // such attributes out.
    DmiId ids[] = {1, 3};
    DmiIdList idList{2, ids};
    DmiRowRequest several[] = {{pump, 2, DMI_UNIQUE, nullptr, &idList}, {pump, 2, DMI_FIRST, nullptr, nullptr}};
    DmiMultiRowRequest both{2, several};
    DmiMultiRowData *reply = nullptr;
    EXPECT_EQ(GetMultiple(call(), &both, &reply), status::kIllegalToGet); // attribute 3 is write-only
    EXPECT_EQ(reply, nullptr);
    // The row request points to this array, so changing it here is enough to change the request.
    ids[1] = 2;
    ASSERT_EQ(GetMultiple(call(), &both, &reply), 0u);
    ASSERT_EQ(reply->size, 2u);
    EXPECT_EQ(reply->list[0].values->size, 2u);
    EXPECT_EQ(reply->list[0].keyList, nullptr);
    EXPECT_EQ(reply->list[1].values->size, 5u); // all but the write-only and the instrumented one
    DmiMultiRowRequest broken{1, nullptr};
    EXPECT_EQ(GetMultiple(call(), &broken, &reply), status::kIllFormedCommand);
}

// Turns each notification into a short text: "+" for added, "-" for deleted and "~" for changed,
// then the IDs. A test can then compare what happened, and in which order, with one list.
struct Recorder : DatabaseObserver {
    std::vector<std::string> events;
    void ComponentAdded(const ComponentSummary &s) override { events.push_back("component+ " + std::to_string(s.id)); }
    void ComponentDeleted(DmiId id) override { events.push_back("component- " + std::to_string(id)); }
    void LanguageAdded(DmiId id, const std::string &l) override { events.push_back("language+ " + std::to_string(id) + " " + l); }
    void LanguageDeleted(DmiId id, const std::string &l) override { events.push_back("language- " + std::to_string(id) + " " + l); }
    void GroupAdded(DmiId id, const GroupSummary &g) override { events.push_back("group+ " + std::to_string(id) + "/" + std::to_string(g.id)); }
    void GroupDeleted(DmiId id, DmiId g) override { events.push_back("group- " + std::to_string(id) + "/" + std::to_string(g)); }
    void RowAdded(const RowSnapshot &r) override { events.push_back("row+ " + std::to_string(r.groupId) + " " + std::to_string(r.values.size())); }
    void RowChanged(const RowSnapshot &r) override { events.push_back("row~ " + std::to_string(r.groupId)); }
    void RowDeleted(const RowSnapshot &r) override { events.push_back("row- " + std::to_string(r.groupId)); }
};

TEST_F(Operations, SubscriptionRowsComeAndGoAndAreObserved) {
    auto recorder = std::make_shared<Recorder>();
    database->AddObserver(recorder);
    // The subscription table has four key attributes and a row must name all of them, so the
    // request further down that gives just the first is refused.
    DmiAttributeValues *keys = records.Values({{1, records.Text("DCE")}, {2, records.Text("ncacn_ip_tcp")},
                                               {3, records.Text("127.0.0.1[4000]")}, {4, records.Integer(9)}});
    DmiAttributeValues *values = records.Values({{7, records.Integer(3)}});
    DmiRowData row{kProviderComponentId, kSubscriptionGroupId, nullptr, keys, values};
    EXPECT_EQ(AddRow(call(), &row), 0u);
    EXPECT_EQ(AddRow(call(), &row), status::kIllegalKeys); // the same keys again
    DmiDataUnion threshold = records.Integer(5);
    EXPECT_EQ(SetAttribute(call(), 1, kSubscriptionGroupId, 7, keys, DMI_SET, &threshold), 0u);
    DmiRowData partial{kProviderComponentId, kSubscriptionGroupId, nullptr, records.Values({{1, records.Text("DCE")}}), values};
    EXPECT_EQ(AddRow(call(), &partial), status::kIllegalKeys);
    DmiRowData scalar{pump, 2, nullptr, nullptr, values};
    // This group has no keys and so no rows to add, which makes the command itself illegal, not
    // its keys.
    EXPECT_EQ(AddRow(call(), &scalar), status::kIllegalCommand);
    DmiRowData missing{kProviderComponentId, kSubscriptionGroupId, nullptr, Key(1), nullptr};
    // A key of the wrong shape is refused as such. Deleting the same row twice, as below, uses
    // proper keys and finds no row the second time.
    EXPECT_EQ(DeleteRow(call(), &missing), status::kIllegalKeys);
    EXPECT_EQ(DeleteRow(call(), &row), 0u);
    EXPECT_EQ(DeleteRow(call(), &row), status::kRowNotFound);
    EXPECT_EQ(AddRow(call(), nullptr), status::kIllFormedCommand);
    // The added row reports 5 values: the 4 keys and the threshold. The write to the existing row
    // is the change, and the refused requests leave no event.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"row+ 2 5", "row~ 2", "row- 2"}));
}

const char *kGroupFile = "Start Group\nName = \"Extra\"\nClass = \"ASHGROVE|Extra|001\"\nID = 7\n"
                         "Start Attribute\nName = \"Level\"\nID = 1\nType = Integer\nValue = 3\nEnd Attribute\nEnd Group\n";

TEST_F(Operations, GroupsComponentsAndLanguagesAddedAndDeleted) {
    auto recorder = std::make_shared<Recorder>();
    database->AddObserver(recorder);
    DmiId group = 0;
    DmiStringList *errors = nullptr;
    // The new group's ID comes from the file, which says 7, and is handed back to the caller.
    ASSERT_EQ(AddGroup(call(), records.File(kGroupFile, DMI_GROUP_FILE_DATA), pump, &group, &errors), 0u);
    EXPECT_EQ(group, 7u);
    // A clash with an installed group counts as a fault of the file, so the error list explains it
    // as it would a syntax error, but without a line number.
    EXPECT_EQ(AddGroup(call(), records.File(kGroupFile), pump, &group, &errors), status::kBadSchemaDescriptionFile);
    EXPECT_EQ(TextsOf(errors), std::vector<std::string>{"group ID 7 is already used in component 32"});
    EXPECT_EQ(AddGroup(call(), records.File(kGroupFile), 999, &group, &errors), status::kComponentNotFound);
    EXPECT_EQ(IntegerAt(7, 1), 3);
    EXPECT_EQ(DeleteGroup(call(), pump, 7), 0u);
    EXPECT_EQ(DeleteGroup(call(), pump, 7), status::kGroupNotFound);
    // Group 1 identifies the component and cannot be taken out of it. The provider's own groups,
    // in the next check, are protected too.
    EXPECT_EQ(DeleteGroup(call(), pump, 1), status::kIllegalCommand);
    EXPECT_EQ(DeleteGroup(call(), kProviderComponentId, kSubscriptionGroupId), status::kIllegalCommand);

    // A translation is the same MIF with another language and translated texts. The replaced
    // lengths are those of the old texts: 5 for en|US and 12 for Flow Limit with its quotes.
    std::string french = testing::kSampleMif;
    french.replace(french.find("en|US"), 5, "fr|FR");
    french.replace(french.find("\"Flow Limit\""), 12, "\"Debit\"");
    ASSERT_EQ(AddLanguage(call(), records.File(french), pump, &errors), 0u);
    EXPECT_EQ(AddLanguage(call(), records.File(french), pump, &errors), status::kIllegalCommand);
    DmiStringList *languages = nullptr;
    ASSERT_EQ(ListLanguages(call(), 0, pump, &languages), 0u);
    EXPECT_EQ(TextsOf(languages), (std::vector<std::string>{"en|US|iso8859-1", "fr|FR|iso8859-1"}));
    ASSERT_EQ(SetConfig(call(), records.String("fr|FR|iso8859-1")), 0u);
    DmiAttributeList *attributes = nullptr;
    ASSERT_EQ(ListAttributes(call(), DMI_UNIQUE, 1, 0, 0, pump, 2, 1, &attributes), 0u);
    EXPECT_EQ(TextOf(attributes->list[0].name), "Debit");
    // The provider's component has no French texts, so it answers in its default language and says
    // so with a nonzero status. Callers must not take each nonzero status for a missing reply.
    EXPECT_EQ(ListAttributes(call(), DMI_UNIQUE, 1, 0, 0, kProviderComponentId, 1, 1, &attributes),
              status::kDefaultLanguageReturned);
    DmiString *language = nullptr;
    ASSERT_EQ(GetConfig(call(), &language), 0u);
    EXPECT_EQ(TextOf(language), "fr|FR|iso8859-1");
    EXPECT_EQ(SetConfig(call(), records.String("french")), status::kIllFormedCommand);
    // The language the component was installed with stays even while another is present; the one
    // added later can go.
    EXPECT_EQ(DeleteLanguage(call(), records.String("en|US|iso8859-1"), pump), status::kIllegalCommand);
    EXPECT_EQ(DeleteLanguage(call(), records.String("fr|FR|iso8859-1"), pump), 0u);

    // The provider's component has a status of its own, while the other built-in components, such
    // as 4, give the general one. Components that were added can be deleted.
    EXPECT_EQ(DeleteComponent(call(), kProviderComponentId), status::kCantUninstallSpComponent);
    EXPECT_EQ(DeleteComponent(call(), 4), status::kIllegalCommand);
    EXPECT_EQ(DeleteComponent(call(), pump), 0u);
    EXPECT_EQ(DeleteComponent(call(), pump), status::kComponentNotFound);
    // Each change that succeeded gives one event, in order. The sample was installed before the
    // observer was added, so its own arrival is missing from the list.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"group+ 32/7", "group- 32/7", "language+ 32 fr|FR|iso8859-1",
                                                          "language- 32 fr|FR|iso8859-1", "component- 32"}));
}

TEST_F(Operations, AddRefusesBadFileData) {
    DmiId id = 0;
    DmiStringList *errors = nullptr;
    DmiFileDataList empty{0, nullptr};
    DmiFileDataInfo nullText{DMI_MIF_FILE_DATA, nullptr};
    DmiFileDataList withNull{1, &nullText};
    EXPECT_EQ(AddComponent(call(), nullptr, &id, &errors), status::kIllFormedCommand);
    EXPECT_EQ(AddComponent(call(), &empty, &id, &errors), status::kIllFormedCommand);
    EXPECT_EQ(AddComponent(call(), &withNull, &id, &errors), status::kIllFormedCommand);
    // This is a real file type that the operation does not accept, while 40 in the next check is
    // no file type at all. Both get the same status, before the text is parsed.
    EXPECT_EQ(AddComponent(call(), records.File("x", SNMP_MAPPING_FILE_DATA), &id, &errors), status::kInvalidFileType);
    EXPECT_EQ(AddComponent(call(), records.File("x", static_cast<DmiFileType>(40)), &id, &errors), status::kInvalidFileType);
    // No folder is set for names.
    EXPECT_EQ(AddComponent(call(), records.File("a.mif", DMI_MIF_FILE_NAME), &id, &errors), status::kInvalidFileType);
    EXPECT_EQ(AddComponent(call(), records.File("Start Component\nName = 1\n"), &id, &errors),
              status::kBadSchemaDescriptionFile);
    EXPECT_EQ(TextsOf(errors).at(0), "line 2: expected a string for Name, found a number");
    // The ID keeps the caller's value when nothing was added.
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(AddComponent(call(), records.File(kGroupFile), nullptr, &errors), status::kIllFormedCommand);
}

TEST(FileNames, OnlyPlainNamesInTheFolder) {
    std::filesystem::path root = std::filesystem::temp_directory_path() / ("dmi-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "mif");
    { std::ofstream(root / "secret.mif") << testing::kSampleMif; }
    { std::ofstream(root / "mif" / "pump.mif") << testing::kSampleMif; }
    // The linked files hold a valid MIF, so if one were opened it would be installed. A refusal
    // therefore comes from what the name leads to and not from the contents.
    std::filesystem::create_symlink(root / "secret.mif", root / "mif" / "link.mif");
    std::filesystem::create_hard_link(root / "secret.mif", root / "mif" / "hard.mif");
    { std::ofstream(root / "mif" / "theirs.mif") << testing::kSampleMif; }
    // Giving a file away needs privileges. Without them the file stays the test's own, and the
    // case below then expects it to be accepted like any other.
    const bool chowned = ::chown((root / "mif" / "theirs.mif").c_str(), 65534, 65534) == 0;
    { std::ofstream(root / "mif" / "words.mif") << "hunter2 is the password\n"; }
    ProviderSettings settings = testing::EmptyMachine(root / "machine");
    // With a folder set, names are accepted as a type of file data. The fixture above sets none,
    // and there the type itself is refused.
    settings.fileDirectory = root / "mif";
    std::vector<std::string> log;
    auto database = StartDatabase(settings, &log);
    Session session;
    ArenaMemory memory;
    Records records;
    Call call{*database, session, memory};
    struct Case {
        const char *name;
        DmiErrorStatus status;
    };
    const Case cases[] = {{"pump.mif", 0},
                          {"../secret.mif", status::kFileError},
                          {"link.mif", status::kFileError},
                          {"hard.mif", status::kFileError}, // a second name of a file outside
                          {"theirs.mif", chowned ? status::kFileError : DmiErrorStatus{0}},
                          {"words.mif", status::kBadSchemaDescriptionFile},
                          {".", status::kFileError},
                          {"missing.mif", status::kFileError},
                          {"", status::kFileError}};
    for (const Case &c : cases) {
        DmiId id = 0;
        DmiStringList *errors = nullptr;
        EXPECT_EQ(AddComponent(call, records.File(c.name, DMI_MIF_FILE_NAME), &id, &errors), c.status) << c.name;
        for (const std::string &e : TextsOf(errors)) EXPECT_EQ(e.find("unter"), std::string::npos) << e;
    }
    if (!chowned) std::fprintf(stderr, "NOTE: not root, so a file of another user was not tried\n");
    std::filesystem::remove_all(root);
}

TEST_F(Operations, NullOutPointersAreRefused) {
    EXPECT_EQ(GetVersion(call(), nullptr, nullptr, nullptr), status::kIllFormedCommand);
    EXPECT_EQ(ListComponents(call(), DMI_FIRST, 0, 0, 0, 0, nullptr), status::kIllFormedCommand);
    EXPECT_EQ(GetAttribute(call(), pump, 2, 1, nullptr, nullptr), status::kIllFormedCommand);
    EXPECT_EQ(SetConfig(call(), nullptr), status::kIllFormedCommand);
    // Claims five octets but has no body, so the pointer has to be tested and not just the size.
    DmiString noBody{5, nullptr};
    EXPECT_EQ(SetConfig(call(), &noBody), status::kIllFormedCommand);
    DmiString *level = nullptr, *text = nullptr;
    DmiFileTypeList *types = nullptr;
    ASSERT_EQ(GetVersion(call(), &level, &text, &types), 0u);
    EXPECT_EQ(TextOf(level), "DMI 2.0");
    ASSERT_EQ(types->size, 2u);
    EXPECT_EQ(types->list[0], DMI_MIF_FILE_DATA);
}

TEST_F(Operations, RunningOutOfRecordMemoryIsAStatus) {
    // Tries 32 budgets from 0 to 248 octets, each with a fresh arena, so that memory runs out at
    // different points while the reply is built. Where it starts to suffice is left open, so both
    // outcomes are allowed.
    for (std::size_t budget = 0; budget < 256; budget += 8) {
        ArenaMemory small(budget);
        Call tight{*database, session, small};
        DmiGroupList *groups = nullptr;
        DmiErrorStatus result = ListGroups(tight, DMI_FIRST, 0, 1, 1, pump, 0, &groups);
        EXPECT_TRUE(result == 0 || result == status::kOutOfMemory) << result;
        // Ties the two results together: success comes with a list, and a failure leaves no partly
        // built one behind.
        EXPECT_EQ(groups == nullptr, result != 0);
    }
}

TEST_F(Operations, ReadersAndWritersRunTogether) {
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Four odd threads write and four even ones read, 200 times each, which makes 1600 calls. Each
    // thread has its own session and records and each call its own arena, so the database is what
    // they share.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Session mine;
            Records own;
            for (int i = 0; i < 200; ++i) {
                ArenaMemory scratch;
                Call c{*database, mine, scratch};
                if (t % 2) {
                    DmiDataUnion value = own.Integer(i);
                    // Threads note a failure in the atomic flag, which is set but not cleared, and
                    // the check is made once on the main thread. No session reserves the
                    // attribute, so each write should succeed.
                    if (SetAttribute(c, pump, 2, 1, nullptr, DMI_SET, &value) != 0) failed = true;
                } else {
                    DmiMultiRowData *rows = nullptr;
                    DmiRowRequest request{pump, 3, DMI_FIRST, nullptr, nullptr};
                    DmiMultiRowRequest requests{1, &request};
                    if (GetMultiple(c, &requests, &rows) != 0) failed = true;
                }
            }
        });
    }
    // The threads refer to the flag and the fixture, so they must have ended before the flag is
    // read and the test returns.
    for (auto &thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

} // namespace
} // namespace dmi::provider
