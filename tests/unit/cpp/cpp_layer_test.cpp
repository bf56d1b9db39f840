// dmi.hpp over a fake of the C functions (fake_library.cpp): what it asks the library for
// and what it makes of the replies. Every reply shares objects between its pointers; the
// sanitizer builds fail a test whose reply is freed twice or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <string>
#include <vector>

#include "dmi/dmi.hpp"
#include "fake_library.h"

namespace {

using dmi::fake::State;

class CppLayerTest : public ::testing::Test {
protected:
    void SetUp() override { State() = {}; }
    void TearDown() override { EXPECT_EQ(State().registrations, 0) << "a registration was left"; }
};

TEST_F(CppLayerTest, ASessionRegistersOnceAndItsMoveUnregistersOnce) {
    {
        dmi::Session first("host[1]");
        EXPECT_EQ(State().registeredAddress, "host[1]");
        dmi::Session second(std::move(first));
        EXPECT_EQ(first.handle(), nullptr);
        dmi::Session third("other");
        third = std::move(second);
        EXPECT_EQ(State().registrations, 1);
    }
    EXPECT_EQ(State().registrations, 0);

    // A registration made through the C interface, taken over: unregistered once, renewed
    // with the address it was given.
    DmiString address = dmi::detail::StringOf("c-side"), rpc = dmi::detail::StringOf("DCE"),
              transport = dmi::detail::StringOf("ncacn_ip_tcp");
    DmiNodeAddress node{&address, &rpc, &transport};
    DmiHandle handle = nullptr;
    ASSERT_EQ(DmiRemoteRegister(&handle, &node), 0u);
    {
        dmi::Session adopted = dmi::Session::Adopt(handle, "node[2]", "ncacn_ip_tcp");
        EXPECT_EQ(adopted.handle(), handle);
        adopted.Renew();
        EXPECT_EQ(State().registeredAddress, "node[2]");
        EXPECT_EQ(State().registrations, 1);
    }
    EXPECT_EQ(State().registrations, 0);
}

TEST_F(CppLayerTest, AFailureCarriesItsStatusNameAndTheProvidersDetails) {
    State().registerStatus = DMIERR_RPC_SERVER_UNREACHABLE;
    try {
        dmi::Session session("host");
        FAIL() << "registered";
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.status(), DMIERR_RPC_SERVER_UNREACHABLE);
        EXPECT_EQ(e.name(), "DMIERR_RPC_SERVER_UNREACHABLE");
        EXPECT_EQ(e.call(), "DmiRemoteRegister");
        EXPECT_STREQ(e.what(), "DmiRemoteRegister failed: DMIERR_RPC_SERVER_UNREACHABLE (0x0503): the server can't be reached");
    }
    State().registerStatus = 0;
    dmi::Session session("host");
    const dmi::File mif{DMI_MIF_FILE_DATA, "Start Component"};
    try {
        session.AddComponent({mif});
        FAIL() << "added";
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.name(), "DMIERR_BAD_SCHEMA_DESCRIPTION_FILE");
        // One object behind both pointers of the list: read twice, freed once.
        EXPECT_EQ(e.details(), (std::vector<std::string>{"line 3: Name expected", "line 3: Name expected"}));
    }
    EXPECT_EQ(dmi::Error(std::string("x"), 0x7777).name(), "unknown status");
}

TEST_F(CppLayerTest, ARangeFetchesPageAfterPageFromTheLastIdUntilAShortPage) {
    struct Case {
        unsigned components, pageSize;
        std::vector<DmiId> nextFrom; // the compId of each DMI_NEXT
    } const kCases[] = {
        {5, 2, {2, 4}},    // the last page is short
        {4, 2, {2, 4}},    // the last page is full: the next asks and is told "not found"
        {3, 0, {}},        // one call for all
        {0, 2, {}},        // none at all: the first call is told "not found"
    };
    for (const Case &c : kCases) {
        State() = {};
        State().components = c.components;
        dmi::Session session("host");
        std::vector<std::string> names;
        for (dmi::Component component : session.Components({c.pageSize}))
            names.emplace_back(component.name());
        ASSERT_EQ(names.size(), c.components) << c.components << "/" << c.pageSize;
        if (!names.empty()) {
            EXPECT_EQ(names.back(), "c" + std::to_string(c.components));
        }
        std::vector<DmiId> nextFrom;
        for (const dmi::fake::ListCall &call : State().listCalls) {
            EXPECT_EQ(call.maxCount, c.pageSize);
            if (call.mode == DMI_NEXT) nextFrom.push_back(call.compId);
        }
        EXPECT_EQ(State().listCalls.front().mode, DMI_FIRST);
        EXPECT_EQ(nextFrom, c.nextFrom) << c.components << "/" << c.pageSize;
    }
    static_assert(std::ranges::input_range<dmi::Paged<dmi::ComponentList>>);
    static_assert(std::ranges::random_access_range<dmi::ComponentList>);
}

TEST_F(CppLayerTest, ComponentsOfOnePageAreViewsIntoAnOwnedReply) {
    dmi::Session session("host");
    dmi::ComponentList page = session.ListComponents({DMI_FIRST, 0, 3, true, true});
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[1].id(), 2u);
    EXPECT_EQ(page[1].pragma(), "c2"); // the name's object, freed once with the page
    std::vector<DmiId> ids;
    std::ranges::transform(page, std::back_inserter(ids), [](dmi::Component c) { return c.id(); });
    EXPECT_EQ(ids, (std::vector<DmiId>{1, 2, 3}));
    EXPECT_THROW(page[3], std::out_of_range);
}

TEST_F(CppLayerTest, RowsAreWalkedByTheKeysOfTheRowBeforeAndReadById) {
    dmi::Session session("host");
    std::vector<DmiInteger> keys;
    for (dmi::Row row : session.Rows(1, 2)) {
        keys.push_back(std::get<DmiInteger>(row.keys().at(1)));
        EXPECT_EQ(std::get<std::string_view>(row[2]), "row " + std::to_string(keys.size() - 1));
        EXPECT_EQ(std::get<dmi::Date>(row[3]).text, "20270103020304.000000+000");
        EXPECT_FALSE(row.find(9));
        EXPECT_THROW(row[9], std::out_of_range);
    }
    EXPECT_EQ(keys, (std::vector<DmiInteger>{10, 20, 30}));
    EXPECT_EQ(State().rowRequests, (std::vector<std::string>{"1:0", "2:10", "2:20", "2:30"}));

    dmi::RowList row = session.GetRow(1, 2, {{1, DmiInteger(20)}});
    EXPECT_EQ(row[0].className(), "row 1");
    try {
        session.GetRow(1, 2, {{1, DmiInteger(70)}});
        FAIL() << "found";
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.name(), "DMIERR_ROW_NOT_FOUND");
    }
    // Any other failure ends a walk with the error, not quietly.
    EXPECT_THROW(for (dmi::Row r : session.Rows(1, 3)) (void)r, dmi::Error);
}

TEST_F(CppLayerTest, RequestValuesReachTheLibraryAsTheirDataTypes) {
    const std::vector<dmi::Datum> data{{1, dmi::Counter{1}},          {2, dmi::Counter64{2}},
                                       {3, dmi::Gauge{3}},            {4, DmiInteger(-4)},
                                       {5, DmiInteger64(-5)},         {6, dmi::OctetString{"\x01\x02"}},
                                       {7, std::string_view("seven")}, {8, dmi::Date{"20270103020304.000000+000"}}};
    dmi::detail::Values values(data);
    const DmiAttributeValues *c = values.get();
    ASSERT_EQ(c->size, 8u);
    const DmiDataType kTypes[] = {MIF_COUNTER, MIF_COUNTER64,   MIF_GAUGE,         MIF_INTEGER,
                                  MIF_INTEGER64, MIF_OCTETSTRING, MIF_DISPLAYSTRING, MIF_DATE};
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(c->list[i].data.type, kTypes[i]) << i;
        // And back: what a reply of these records reads as.
        EXPECT_EQ(dmi::detail::ValueOf(c->list[i].data), data[i].value) << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c->list[7].data.value.date), 28),
              "20270103020304.000000+000   ");
    EXPECT_EQ(dmi::detail::Values().get(), nullptr) << "no keys are a null list";

    DmiDataUnion bad{MIF_DATATYPE_4, {}};
    try {
        dmi::detail::ValueOf(bad);
        FAIL();
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.status(), DMIERR_ILL_FORMED_COMMAND);
    }
}

TEST_F(CppLayerTest, AListenerFillsTheSlotsOfItsHandlersAloneAndAnswersForThem) {
    std::vector<std::string> seen;
    dmi::Handlers handlers;
    handlers.componentAdded = [&](const dmi::ComponentAdded &a) {
        seen.push_back(std::string(a.sender.address()) + " added " + std::string(a.component.name()));
    };
    handlers.subscriptionNotice = [&](const dmi::SubscriptionNotice &n) {
        if (n.expired) throw std::runtime_error("a handler's own failure");
        seen.push_back("notice for " + std::to_string(n.row.groupId()));
    };
    {
        dmi::Listener listener(handlers);
        EXPECT_THROW(dmi::Listener second(dmi::Handlers{}), std::logic_error);
        const DmiIndicationCallbacks &table = State().callbacks;
        EXPECT_EQ(table.DmiDeliverEvent, nullptr) << "no handler, no slot: the library answers 0";
        ASSERT_NE(table.DmiComponentAdded, nullptr);
        ASSERT_NE(table.DmiSubscriptionNotice, nullptr);

        DmiString address{6, const_cast<char *>("p[135]")}, name{6, const_cast<char *>("Widget")};
        DmiNodeAddress sender{&address, nullptr, nullptr};
        DmiComponentInfo info{7, &name, nullptr, nullptr, 0};
        EXPECT_EQ(table.DmiComponentAdded(1, &sender, &info), 0u);
        DmiRowData row{1, 2, nullptr, nullptr, nullptr};
        EXPECT_EQ(table.DmiSubscriptionNotice(1, nullptr, 0, &row), 0u);
        EXPECT_EQ(table.DmiSubscriptionNotice(1, nullptr, 1, &row), DMIERR_EXEC_ERROR) << "a throw goes no further";
        EXPECT_EQ(table.DmiSubscriptionNotice(1, nullptr, 0, nullptr), DMIERR_ILL_FORMED_COMMAND);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"p[135] added Widget", "notice for 2"}));
    EXPECT_EQ(State().listening, 0);

    // A start that fails leaves no listener behind: the next one may start.
    State().startStatus = DMIERR_RPC_OTHER_FAILURE;
    try {
        dmi::Listener failed(handlers);
        FAIL() << "started";
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.name(), "DMIERR_RPC_OTHER_FAILURE");
    }
    State().startStatus = 0;
    dmi::Listener next(handlers);
    EXPECT_EQ(State().listening, 1);
}

} // namespace
