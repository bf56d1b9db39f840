// dmi.hpp end to end: a real dmi-provider on a free port (open to every caller), a real
// endpoint mapper for the listener, and this process's library between them.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.hpp"
#include "listener_fixture.h"
#include "platform/rpc/settings.h"
#include "provider_process.h"
#include "test_mif.h"

namespace {

using dmi::indications::test::MapperEnvironment;
using dmi::provider::test::ProviderProcess;
using dmi::provider::test::TempDir;
using namespace std::chrono_literals;

::testing::Environment *const mapper = ::testing::AddGlobalTestEnvironment(new MapperEnvironment);

class CppSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new TempDir();
        provider = new ProviderProcess(folder->path(), {"--open"});
        ASSERT_TRUE(provider->running()) << provider->Log();
    }
    static void TearDownTestSuite() {
        delete provider;
        delete folder;
    }
    void SetUp() override {
        session.emplace("127.0.0.1[" + provider->port() + "]");
        const dmi::File widget{DMI_MIF_FILE_DATA, dmi::provider::test::kWidgetMif};
        widgetId = session->AddComponent({widget});
    }
    void TearDown() override {
        if (widgetId) session->DeleteComponent(widgetId);
    }
    // The status of what `call` throws; 0 when it throws nothing.
    template <class Call>
    static std::string StatusNameOf(Call call) {
        try {
            call();
        } catch (const dmi::Error &e) {
            return std::string(e.name());
        }
        return "";
    }

    static inline TempDir *folder = nullptr;
    static inline ProviderProcess *provider = nullptr;
    std::optional<dmi::Session> session;
    DmiId widgetId = 0;
};

TEST_F(CppSessionTest, ListingsOfOnePageAndWalkedPageByPage) {
    EXPECT_FALSE(session->GetVersion().level.empty());
    const std::string language = session->GetConfig();
    EXPECT_EQ(language, "en|US|iso8859-1");
    session->SetConfig(language);

    std::vector<DmiId> walked;
    for (dmi::Component c : session->Components({1, false, true})) walked.push_back(c.id());
    EXPECT_EQ(walked.front(), 1u);
    EXPECT_EQ(walked.back(), widgetId);
    dmi::ComponentList page = session->ListComponents({DMI_UNIQUE, widgetId, 0, false, true});
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].name(), "Test Widget");
    EXPECT_EQ(page[0].description(), "a widget of the provider tests");

    std::vector<std::string> groups;
    for (dmi::Group g : session->Groups(widgetId, {2})) groups.emplace_back(g.className());
    EXPECT_EQ(groups, (std::vector<std::string>{"DMTF|ComponentID|001", "TESTS|Settings|1.0", "TESTS|Slot|1.0"}));
    dmi::GroupList slot = session->ListGroups(widgetId, {DMI_UNIQUE, 3});
    EXPECT_EQ(std::vector<DmiId>(slot[0].keys().begin(), slot[0].keys().end()), std::vector<DmiId>{1});

    std::vector<std::string> attributes;
    for (dmi::Attribute a : session->Attributes(widgetId, 2, {1})) attributes.emplace_back(a.name());
    EXPECT_EQ(attributes, (std::vector<std::string>{"Level", "Label", "Model"}));
    EXPECT_EQ(session->ListAttributes(widgetId, 2, {DMI_UNIQUE, 1})[0].type(), MIF_INTEGER);

    EXPECT_EQ(session->ListClassNames(widgetId).size(), 3u);
    EXPECT_EQ(session->ListLanguages(widgetId)[0].view(), "en|US|iso8859-1");
    dmi::ComponentList slots = session->ListComponentsByClass("TESTS|Slot|1.0");
    EXPECT_TRUE(std::any_of(slots.begin(), slots.end(), [&](dmi::Component c) { return c.id() == widgetId; }));
}

TEST_F(CppSessionTest, AttributesAreReadAndWrittenAsTheirTypes) {
    EXPECT_EQ(std::get<std::string_view>(*session->GetAttribute(widgetId, 1, 2)), "Widget");
    session->SetAttribute(widgetId, 2, 1, DmiInteger(9));
    EXPECT_EQ(std::get<DmiInteger>(*session->GetAttribute(widgetId, 2, 1)), 9);

    const dmi::RowWrite settings{widgetId, 2, {}, {{1, DmiInteger(11)}, {2, std::string_view("set")}}};
    session->SetMultiple({settings});
    const dmi::RowRequest read{widgetId, 2, DMI_UNIQUE, {}, {1, 2}};
    dmi::RowList rows = session->GetMultiple({read});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<DmiInteger>(rows[0][1]), 11);
    EXPECT_EQ(std::get<std::string_view>(rows[0][2]), "set");
}

TEST_F(CppSessionTest, FailuresCarryTheProvidersStatusAndItsName) {
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *status;
    } const kCases[] = {
        {"no such attribute", [&] { session->GetAttribute(widgetId, 1, 99); }, "DMIERR_ATTRIBUTE_NOT_FOUND"},
        {"no such component", [&] { session->ListGroups(9999); }, "DMIERR_COMPONENT_NOT_FOUND"},
        {"read-only", [&] { session->SetAttribute(widgetId, 2, 3, std::string_view("x")); }, "DMIERR_ILLEGAL_TO_SET"},
        {"no such row", [&] { session->GetRow(widgetId, 3, {{1, DmiInteger(77)}}); }, "DMIERR_ROW_NOT_FOUND"},
    };
    for (const Case &c : kCases) EXPECT_EQ(StatusNameOf(c.call), c.status) << c.what;
    const dmi::File broken{DMI_MIF_FILE_DATA, dmi::provider::test::kBrokenMif};
    try {
        session->AddComponent({broken});
        FAIL() << "a broken MIF was added";
    } catch (const dmi::Error &e) {
        EXPECT_EQ(e.name(), "DMIERR_BAD_SCHEMA_DESCRIPTION_FILE");
        EXPECT_FALSE(e.details().empty()) << "the provider says where the MIF is wrong";
    }
    // Nobody on that port.
    EXPECT_EQ(StatusNameOf([] { dmi::Session("127.0.0.1[1]"); }), "DMIERR_SP_INACTIVE");
}

TEST_F(CppSessionTest, TableRowsAreAddedWalkedInKeyOrderFoundByKeyAndDeleted) {
    for (DmiInteger key : {5, 3, 4})
        session->AddRow({widgetId, 3, {}, {{1, key}, {2, std::string_view("card")}}});
    std::vector<DmiInteger> keys;
    for (dmi::Row row : session->Rows(widgetId, 3)) keys.push_back(std::get<DmiInteger>(row.keys().at(1)));
    EXPECT_EQ(keys, (std::vector<DmiInteger>{1, 2, 3, 4, 5}));

    dmi::RowList four = session->GetRow(widgetId, 3, {{1, DmiInteger(4)}});
    EXPECT_EQ(std::get<std::string_view>(four[0][2]), "card");
    session->DeleteRow({widgetId, 3, {{1, DmiInteger(4)}}, {}});
    EXPECT_EQ(StatusNameOf([&] { session->GetRow(widgetId, 3, {{1, DmiInteger(4)}}); }), "DMIERR_ROW_NOT_FOUND");
}

TEST_F(CppSessionTest, GroupsAndLanguagesAreAddedAndDeleted) {
    const dmi::File counters{DMI_MIF_FILE_DATA, dmi::provider::test::kCounterGroupMif};
    const DmiId group = session->AddGroup({counters}, widgetId);
    EXPECT_EQ(std::get<dmi::Counter>(*session->GetAttribute(widgetId, group, 1)), dmi::Counter{3});
    session->DeleteGroup(widgetId, group);
    EXPECT_EQ(StatusNameOf([&] { session->GetAttribute(widgetId, group, 1); }), "DMIERR_GROUP_NOT_FOUND");

    const dmi::File french{DMI_MIF_FILE_DATA, dmi::provider::test::kFrenchWidgetMif};
    session->AddLanguage({french}, widgetId);
    EXPECT_EQ(session->ListLanguages(widgetId).size(), 2u);
    session->DeleteLanguage("fr|FR|iso8859-1", widgetId);
    EXPECT_EQ(session->ListLanguages(widgetId).size(), 1u);
}

// What the handlers saw, waited for with a bound.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void Note(std::string line) {
        std::lock_guard guard(mutex);
        lines.push_back(std::move(line));
        changed.notify_all();
    }
    bool WaitFor(const std::string &line) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 20s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
};

// Whether the provider's table `group` of component 1 has a row for `address`.
bool HasRowFor(const dmi::Session &session, DmiId group, const std::string &address) {
    for (dmi::Row row : session.Rows(1, group))
        if (auto a = row.find(3); a && std::get<std::string_view>(*a) == address) return true;
    return false;
}

// What a subscription told its owner.
struct Told {
    using Note = dmi::Subscription::Note;
    std::vector<std::pair<Note, std::string>> notes;
    dmi::Subscription::Notes Sink() {
        return [this](Note note, std::string_view text) { notes.emplace_back(note, std::string(text)); };
    }
    // How many notes of `kind` say `part`.
    long Count(Note kind, std::string_view part) const {
        return std::count_if(notes.begin(), notes.end(), [&](const auto &n) {
            return n.first == kind && n.second.find(part) != std::string::npos;
        });
    }
    std::string All() const {
        std::string text;
        for (const auto &n : notes) text += n.second + "\n";
        return text;
    }
};

TEST_F(CppSessionTest, ASubscriptionDeliversToTheHandlersAndTakesItsRowsAway) {
    Seen seen;
    dmi::Handlers handlers;
    handlers.componentAdded = [&](const dmi::ComponentAdded &a) {
        seen.Note("added " + std::string(a.component.name()));
    };
    handlers.event = [&](const dmi::Event &e) {
        seen.Note("event of " + std::to_string(e.compId) + ": " + std::string(e.rows[0].className()));
    };
    dmi::Listener listener(handlers);
    EXPECT_THROW(dmi::Listener second(dmi::Handlers{}), std::logic_error);
    EXPECT_EQ(dmi::Listener::Transports(), (std::vector<std::string>{"ncacn_ip_tcp", "ncalrpc"}));

    DmiId subscriptions = 0, filters = 0;
    std::string address;
    {
        dmi::SubscriptionOptions options;
        options.filterComponent = 1;
        dmi::Subscription subscription(*session, listener, options);
        subscriptions = subscription.subscriptionGroup();
        filters = subscription.filterGroup();
        address = subscription.address();
        ASSERT_NE(filters, 0u);
        EXPECT_TRUE(HasRowFor(*session, subscriptions, address));
        EXPECT_TRUE(HasRowFor(*session, filters, address));
        EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kHeld);
        const std::map<DmiId, std::string> names = subscription.AttributeNamesOf(1, subscriptions);
        EXPECT_EQ(names.size(), 7u);
        EXPECT_FALSE(names.at(3).empty());
        EXPECT_TRUE(subscription.AttributeNamesOf(1, 0).empty());
        EXPECT_TRUE(subscription.AttributeNamesOf(1, 999).empty()) << "a group the provider does not describe";

        const dmi::File gadget{DMI_MIF_FILE_DATA, dmi::provider::test::kFrenchWidgetMif};
        const DmiId id = session->AddComponent({gadget});
        EXPECT_TRUE(seen.WaitFor("added Gadget de test")) << provider->Log();
        session->DeleteComponent(id);
        provider->Signal(SIGUSR1); // the provider's test event, of component 1
        EXPECT_TRUE(seen.WaitFor("event of 1: DMICLIENT|Test Event|1.0")) << provider->Log();
    }
    EXPECT_FALSE(HasRowFor(*session, subscriptions, address));
    EXPECT_FALSE(HasRowFor(*session, filters, address));
}

TEST_F(CppSessionTest, ASubscriptionRemovedByTheProviderIsSeenEnded) {
    dmi::Listener listener(dmi::Handlers{});
    dmi::Subscription subscription(*session, listener);
    Told told;
    subscription.OnNote(told.Sink());
    const std::string address = subscription.address();
    // The filter first: the provider takes a subscription's filters with it, not the reverse.
    for (DmiId group : {subscription.filterGroup(), subscription.subscriptionGroup()})
        for (dmi::Row row : session->Rows(1, group))
            if (std::get<std::string_view>(row[3]) == address) {
                std::vector<dmi::Datum> keys(row.keys().begin(), row.keys().end());
                session->DeleteRow({1, group, keys, {}});
                break;
            }
    EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kEnded);
    EXPECT_TRUE(subscription.ended());
    EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kEnded);
    EXPECT_EQ(subscription.Unsubscribe(), 0u);
    EXPECT_TRUE(subscription.Left().empty());
    EXPECT_EQ(told.notes.size(), 1u) << told.All();
    EXPECT_EQ(told.Count(Told::Note::kEnded, "ended the subscription"), 1) << told.All();
}

TEST_F(CppSessionTest, ASubscriptionWhoseFilterIsRefusedLeavesNoRowBehind) {
    dmi::Listener listener(dmi::Handlers{});
    dmi::SubscriptionOptions options;
    options.filterClass = std::string(4096, 'x'); // longer than the filter table's attribute takes
    options.id = 4242;
    std::string status;
    try {
        dmi::Subscription subscription(*session, listener, options);
    } catch (const dmi::Error &e) {
        status = e.name();
    }
    EXPECT_EQ(status, "DMIERR_VALUE_EXCEEDS_MAXSIZE");
    for (DmiId group : {2u, 3u})
        for (dmi::Row row : session->Rows(1, group)) EXPECT_NE(std::get<DmiInteger>(row[4]), 4242) << group;
}

// Renewed in place: the same row, its expiry later, the subscription held throughout.
TEST_F(CppSessionTest, AnExtendedSubscriptionKeepsItsRowAndMovesItsExpiryOn) {
    dmi::Listener listener(dmi::Handlers{});
    dmi::SubscriptionOptions options;
    options.id = 4545;
    options.lifetime = 120;
    dmi::Subscription subscription(*session, listener, options);
    auto expiries = [&] {
        std::vector<std::string> found;
        for (dmi::Row row : session->Rows(1, subscription.subscriptionGroup()))
            if (std::get<DmiInteger>(row[4]) == 4545) found.emplace_back(std::get<dmi::Date>(row[6]).text);
        return found;
    };
    const std::vector<std::string> before = expiries();
    ASSERT_EQ(before.size(), 1u);
    std::this_thread::sleep_for(1100ms); // dates are in whole seconds
    subscription.Extend();
    const std::vector<std::string> after = expiries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after.front(), before.front()); // the same form, so later is greater
    EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kHeld);
}

// A provider on the local socket of the library's own folder, which its restart keeps.
TEST_F(CppSessionTest, ASubscriptionOutlivesARestartOfItsProvider) {
    const std::string folder = dmi::rpc::CurrentSettings().localDirectory;
    auto local = std::make_unique<ProviderProcess>(folder, std::vector<std::string>{"--open"});
    ASSERT_TRUE(local->running()) << local->Log();
    dmi::Session near(std::string("[") + dmi::provider::test::kSocketName + "]", "ncalrpc");
    dmi::Listener listener(dmi::Handlers{});
    std::string address;
    {
        dmi::Subscription subscription(near, listener);
        Told told;
        subscription.OnNote(told.Sink());
        address = subscription.address();
        ASSERT_TRUE(local->Stop());
        EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kRegistrationLost);
        EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kRegistrationLost);
        local = std::make_unique<ProviderProcess>(folder, std::vector<std::string>{"--open"});
        ASSERT_TRUE(local->running()) << local->Log();
        // Memory only: the new provider has no rows until the check adds them again.
        EXPECT_EQ(subscription.Check(), dmi::Subscription::State::kHeld);
        EXPECT_EQ(told.Count(Told::Note::kWarning, "lost the registration"), 1) << told.All();
        EXPECT_EQ(told.Count(Told::Note::kWarning, "cannot register with"), 1) << "told once: " << told.All();
        EXPECT_EQ(told.Count(Told::Note::kInfo, "registered again"), 1) << told.All();
        EXPECT_EQ(told.Count(Told::Note::kWarning, "had lost the subscription"), 1) << told.All();
        EXPECT_TRUE(HasRowFor(near, subscription.subscriptionGroup(), address));
        EXPECT_TRUE(HasRowFor(near, subscription.filterGroup(), address));
    }
    EXPECT_FALSE(HasRowFor(near, 2, address));
    EXPECT_FALSE(HasRowFor(near, 3, address));
}

// A provider gone for good: the rows cannot be removed, and each is named.
TEST_F(CppSessionTest, ASubscriptionWhoseProviderIsGoneNamesTheRowsLeft) {
    const std::string folder = dmi::rpc::CurrentSettings().localDirectory;
    auto local = std::make_unique<ProviderProcess>(folder, std::vector<std::string>{"--open"});
    ASSERT_TRUE(local->running()) << local->Log();
    dmi::Session near(std::string("[") + dmi::provider::test::kSocketName + "]", "ncalrpc");
    dmi::Listener listener(dmi::Handlers{});
    dmi::SubscriptionOptions options;
    options.id = 4343;
    dmi::Subscription subscription(near, listener, options);
    Told told;
    subscription.OnNote(told.Sink());
    EXPECT_EQ(subscription.Left().size(), 2u);
    ASSERT_TRUE(local->Stop());

    EXPECT_NE(subscription.Unsubscribe(), 0u);
    const std::vector<std::string> left = subscription.Left();
    ASSERT_EQ(left.size(), 2u);
    for (std::string_view table : {"SP Indication Subscription", "SPFilterInformation"}) {
        EXPECT_EQ(std::count_if(left.begin(), left.end(), [&](const std::string &row) {
                      return row.find(table) != std::string::npos && row.find("4=4343") != std::string::npos;
                  }),
                  1)
            << table;
        EXPECT_EQ(told.Count(Told::Note::kWarning, std::string("cannot remove the ") + std::string(table)), 1)
            << told.All();
    }
    EXPECT_FALSE(subscription.ended());
    subscription.OnNote({});
}

} // namespace
