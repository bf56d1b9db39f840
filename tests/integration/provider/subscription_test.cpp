// Subscriptions end to end: a subscriber's rows added through our client library to a real
// dmi-provider, and the indications it then sends to listeners over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "indication_listener.h"
#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "silent_port.h"
#include "test_mif.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;

// One date no test run reaches, so nothing falls due by itself, and one long gone, which makes a
// warning or an expiry due as soon as it is set.
constexpr const char *kFarFuture = "20991231235959.000000+000";
constexpr const char *kPast = "20000101000000.000000+000";

// The provider's warning lines that name `text`.
std::vector<std::string> WarningsAbout(const std::string &log, const std::string &text) {
    // Lines keep the order of the log, so in the tests warnings[0] is the earlier one.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(": warning: ") != std::string::npos && line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

class SubscriptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TempDir();
        ASSERT_TRUE(AttachLibrary(directory->path()));
        recorder = new IndicationRecorder();
        listener = new IndicationListener(*recorder);
    }
    static void TearDownTestSuite() {
        // The listener holds a reference to the recorder, so it goes first; the library is
        // detached only after both.
        delete listener;
        delete recorder;
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
    }

    void Start(const std::vector<std::string> &arguments = {}) {
        ASSERT_FALSE(listener->port().empty());
        provider = std::make_unique<ProviderProcess>(directory->path(), arguments);
        ASSERT_TRUE(provider->running()) << provider->Log();
        // Subscriptions are written by the test's own user on the local socket, whom the
        // default policy lets subscribe; the indications still go to the TCP listener.
        NodeAddress node(std::string("[") + kSocketName + "]", "ncalrpc");
        ASSERT_EQ(DmiRemoteRegister(&handle, &node.record), 0u);
    }
    void TearDown() override {
        if (handle) DmiUnregister(handle);
        if (provider) EXPECT_TRUE(provider->Stop()) << provider->Log();
    }

    std::vector<DmiAttributeData> Keys(const std::string &address, DmiInteger id,
                                       const char *transport = "ncacn_ip_tcp") {
        // These four attributes together name a subscriber: the same address with ids 7 and 8
        // makes two rows. The texts live in `r`, so the list can be used until the test ends.
        return {{1, r.Text("DCE")}, {2, r.Text(transport)}, {3, r.Text(address)}, {4, r.Int(id)}};
    }
    DmiErrorStatus Subscribe(const std::string &address, DmiInteger id, DmiInteger threshold = 3,
                             const char *transport = "ncacn_ip_tcp") {
        // Attribute 5 is the date from which the subscriber is warned, 6 the date at which the
        // subscription expires, and 7 the number of failed deliveries in a row that ends it.
        return DmiAddRow(handle, r.Row(1, 2, Keys(address, id, transport),
                                       {{5, r.Date(kFarFuture)}, {6, r.Date(kFarFuture)}, {7, r.Int(threshold)}}));
    }
    DmiErrorStatus Filter(const std::string &address, DmiInteger id) {
        std::vector<DmiAttributeData> keys = Keys(address, id);
        // A filter's row starts with the four keys of its subscription and adds two of its own,
        // the last naming the event it lets through.
        keys.push_back({5, r.Int(1)});
        keys.push_back({6, r.Text("DMICLIENT|Test Event|1.0")});
        return DmiAddRow(handle, r.Row(1, 3, keys, {{7, r.Int(0x002)}}));
    }
    DmiErrorStatus SetDate(const std::string &address, DmiInteger id, DmiId attribute, const char *date) {
        return DmiSetAttribute(handle, 1, 2, attribute, r.Values(Keys(address, id)), DMI_SET, r.Value(r.Date(date)));
    }
    // Whether the row of this subscriber is in the table, once the provider has settled.
    bool RowGoes(DmiId group, const std::vector<DmiAttributeData> &keys) {
        // True means that the row is gone: reading it gives 0x010A. Any other status, success
        // included, leads to another try, 300 in all with 50 ms between them, so a row that stays
        // costs about 15 seconds.
        for (int i = 0; i < 300; ++i) {
            OutRecord<DmiDataUnion> value;
            if (DmiGetAttribute(handle, 1, group, 4, r.Values(keys), value.slot()) == 0x010Au) return true;
            usleep(50 * 1000);
        }
        return false;
    }
    DmiId AddWidget() {
        DmiId id = 0;
        OutRecord<DmiStringList> errors;
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value.
        EXPECT_EQ(DmiAddComponent(handle, r.File(kWidgetMif), &id, errors.slot()), 0u);
        return id;
    }

    static inline TempDir *directory = nullptr;
    // Shared by all tests of the suite. Those that read it use subscriber ids of their own (7 to
    // 9, 23, 31), so that none takes an indication meant for another.
    static inline IndicationRecorder *recorder = nullptr;
    static inline IndicationListener *listener = nullptr;
    std::unique_ptr<ProviderProcess> provider;
    // Null while there is no registration to give back.
    DmiHandle handle = nullptr;
    Requests r;
};

// The steps build on each other: language and group belong to the widget added first, and the
// dates are moved last, because expiry removes the subscriber that all the other steps listen
// through.
TEST_F(SubscriptionTest, ASubscriberReceivesEveryKindThenItsNoticesAndExpires) {
    Start();
    const std::string me = listener->address();
    // Subscriber 7 has a filter, as it is to receive the event below; 8 shares its address and
    // differs only by id; 9 is reached over the local socket.
    ASSERT_EQ(Subscribe(me, 7), 0u);
    ASSERT_EQ(Filter(me, 7), 0u);
    ASSERT_EQ(Subscribe(me, 8), 0u);
    ASSERT_EQ(Subscribe(listener->localAddress(), 9, 3, "ncalrpc"), 0u);

    const DmiId id = AddWidget();
    for (u32 who : {7u, 8u, 9u}) {
        std::optional<Received> added = recorder->Take(who, "component added");
        ASSERT_TRUE(added) << who << provider->Log();
        EXPECT_EQ(added->compId, id);
        EXPECT_EQ(added->text, "Test Widget");
        // The sender is named by the transport the subscriber chose: 9 sees ncalrpc:[provider],
        // while 7 and 8 see the TCP address with the port this provider got.
        EXPECT_EQ(added->sender, who == 9 ? std::string("ncalrpc:[") + kSocketName + "]"
                                          : "ncacn_ip_tcp:127.0.0.1[" + provider->port() + "]");
    }

    // An unsubscribed listener hears nothing more; the other one goes on.
    ASSERT_EQ(DmiDeleteRow(handle, r.Row(1, 2, Keys(me, 8))), 0u);
    // Counted after the row is deleted and compared again once 7 has received the language, group,
    // component and event indications that follow.
    const std::size_t heardBy8 = recorder->CountFor(8);

    OutRecord<DmiStringList> errors;
    ASSERT_EQ(DmiAddLanguage(handle, r.File(kFrenchWidgetMif), id, errors.slot()), 0u);
    std::optional<Received> language = recorder->Take(7, "language added");
    ASSERT_TRUE(language);
    EXPECT_EQ(language->compId, id);
    EXPECT_EQ(language->text, "fr|FR|iso8859-1");
    ASSERT_EQ(DmiDeleteLanguage(handle, r.Str("fr|FR|iso8859-1"), id), 0u);
    ASSERT_TRUE(recorder->Take(7, "language deleted"));

    DmiId group = 0;
    OutRecord<DmiStringList> groupErrors;
    ASSERT_EQ(DmiAddGroup(handle, r.File(kCounterGroupMif, DMI_GROUP_FILE_DATA), id, &group, groupErrors.slot()), 0u);
    std::optional<Received> groupAdded = recorder->Take(7, "group added");
    ASSERT_TRUE(groupAdded);
    // This 7 is the group's id within the widget and has nothing to do with subscriber 7. The
    // deletion below uses it.
    EXPECT_EQ(groupAdded->groupId, 7u);
    EXPECT_EQ(groupAdded->text, "TESTS|Counters|1.0");
    ASSERT_EQ(DmiDeleteGroup(handle, id, 7), 0u);
    std::optional<Received> groupDeleted = recorder->Take(7, "group deleted");
    ASSERT_TRUE(groupDeleted);
    EXPECT_EQ(groupDeleted->groupId, 7u);

    ASSERT_EQ(DmiDeleteComponent(handle, id), 0u);
    std::optional<Received> deleted = recorder->Take(7, "component deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->compId, id);

    // The signal makes the provider send its test event. That event comes from component 1, not
    // from the widget, so it arrives although the widget has just been deleted.
    provider->Signal(SIGUSR1);
    std::optional<Received> event = recorder->Take(7, "event");
    ASSERT_TRUE(event) << provider->Log();
    EXPECT_EQ(event->compId, 1u);
    EXPECT_EQ(event->text, "DMICLIENT|Test Event|1.0");
    EXPECT_EQ(recorder->CountFor(8), heardBy8);

    // Only the warning date moves; the expiry date is still far off, so the notice must say that
    // the subscription has not expired.
    ASSERT_EQ(SetDate(me, 7, 5, kPast), 0u);
    std::optional<Received> warning = recorder->Take(7, "notice");
    ASSERT_TRUE(warning) << provider->Log();
    EXPECT_FALSE(warning->expired);
    EXPECT_EQ(warning->text, "DMTF|SP Indication Subscription|1.0");
    // The notice carries the four keys that name the subscription's row.
    EXPECT_EQ(warning->keys, 4u);

    // Moved only after the first notice has been taken, so that the next one can only be about the
    // expiry.
    ASSERT_EQ(SetDate(me, 7, 6, kPast), 0u);
    std::optional<Received> expiry = recorder->Take(7, "notice");
    ASSERT_TRUE(expiry) << provider->Log();
    EXPECT_TRUE(expiry->expired);
    // The same six keys that Filter used, to look its row up again.
    std::vector<DmiAttributeData> filterKeys = Keys(me, 7);
    filterKeys.push_back({5, r.Int(1)});
    filterKeys.push_back({6, r.Text("DMICLIENT|Test Event|1.0")});
    // The notice may arrive before the row is deleted, hence the polling.
    EXPECT_TRUE(RowGoes(2, Keys(me, 7))) << "an expired subscription's row is deleted";
    EXPECT_TRUE(RowGoes(3, filterKeys)) << "and its filters with it";
}

TEST_F(SubscriptionTest, SubscriptionsKeptByTheStoreHoldAcrossARestart) {
    const std::string store = directory->path() + "/subscriptions.sqlite";
    Start({"--store", store});
    ASSERT_EQ(Subscribe(listener->address(), 31), 0u);
    DmiUnregister(handle);
    // Keeps TearDown from using the old handle if the second Start fails before it registers.
    handle = nullptr;
    ASSERT_TRUE(provider->Stop()) << provider->Log();

    Start({"--store", store});
    // Nobody subscribes with the second provider, so an indication for 31 can only come from the
    // row that the first one stored.
    const DmiId id = AddWidget();
    std::optional<Received> added = recorder->Take(31, "component added");
    ASSERT_TRUE(added) << provider->Log();
    EXPECT_EQ(added->compId, id);
}

// One subscriber never answers (its deliveries wait for the long delivery timeout), one
// refuses connections, one has an address that is no address; the live one hears every
// indication regardless, and the failing ones are dropped at their failure thresholds.
TEST_F(SubscriptionTest, ADeadSubscriberDelaysNobodyAndAFailingOneIsDropped) {
    Start({"--delivery-timeout", "120000"});
    SilentPort dead(true), gone(false);
    // With a threshold of 1 a single failure would drop this subscriber, so finding its row
    // further down shows that no failure has been counted yet.
    ASSERT_EQ(Subscribe(dead.address(), 21, 1), 0u);
    ASSERT_EQ(Subscribe(gone.address(), 22, 2), 0u);
    ASSERT_EQ(Subscribe(listener->address(), 23), 0u);
    // The row is accepted although the address can't be used; the failure shows only when a
    // delivery is tried.
    ASSERT_EQ(Subscribe("[no such\\place", 24, 1), 0u);

    // Two additions and a deletion make three indications, enough for subscriber 22 to reach its
    // threshold of 2 and for 24 to reach 1.
    const DmiId first = AddWidget(), second = AddWidget();
    ASSERT_EQ(DmiDeleteComponent(handle, first), 0u);
    for (const char *kind : {"component added", "component added", "component deleted"})
        ASSERT_TRUE(recorder->Take(23, kind)) << kind << "\n" << provider->Log();
    EXPECT_TRUE(RowGoes(2, Keys(gone.address(), 22))) << provider->Log();
    EXPECT_TRUE(RowGoes(2, Keys("[no such\\place", 24))) << provider->Log();
    OutRecord<DmiDataUnion> deadRow;
    EXPECT_EQ(DmiGetAttribute(handle, 1, 2, 4, r.Values(Keys(dead.address(), 21)), deadRow.slot()), 0u)
        << "its first delivery is still waiting";
    ASSERT_EQ(DmiDeleteComponent(handle, second), 0u);
    ASSERT_TRUE(recorder->Take(23, "component deleted"));
    // The provider still stops at once, leaving the call stuck with the dead subscriber.
    EXPECT_TRUE(provider->Stop()) << provider->Log();
    EXPECT_NE(provider->Log().find("abandoned"), std::string::npos) << provider->Log();
    // Already stopped above; without this TearDown would stop it again.
    provider.reset();
}

// Deliveries to a port where nothing listens: the first failure is a warning naming the
// subscriber's address, transport and the status; the ones after it are not (a busy
// provider would flood its log), until the threshold ends the subscription with a warning,
// or the subscriber's rows are deleted before it, which is a warning too.
TEST_F(SubscriptionTest, AFailingSubscriberIsReportedAtItsFirstFailureAndWhenItEnds) {
    Start();
    SilentPort gone(false);
    const std::string status = "status " + std::to_string(rpc::RPC_S_SERVER_UNAVAILABLE);
    // The log names a subscriber by transport, address and id, which tells the two at this one
    // address apart.
    const std::string dropped = "ncacn_ip_tcp:" + gone.address() + " #41";
    const std::string deleted = "ncacn_ip_tcp:" + gone.address() + " #42";
    ASSERT_EQ(Subscribe(gone.address(), 41, 3), 0u);
    ASSERT_EQ(Subscribe(gone.address(), 42, 10), 0u);
    // Three indications, three failures each: 41 reaches its threshold of 3 and is dropped, while
    // 42 stands at 3 of 10 and lives on.
    for (int i = 0; i < 3; ++i) AddWidget();
    ASSERT_TRUE(provider->WaitForLog(dropped + " dropped")) << provider->Log();
    EXPECT_TRUE(RowGoes(2, Keys(gone.address(), 41))) << provider->Log();
    // The row may go only after the third failure is logged, or the closing warning could count
    // fewer than the 3 expected below.
    ASSERT_TRUE(provider->WaitForLog(deleted + " failed: " + status + "; 3 of 10")) << provider->Log();
    ASSERT_EQ(DmiDeleteRow(handle, r.Row(1, 2, Keys(gone.address(), 42))), 0u);
    ASSERT_TRUE(provider->WaitForLog(deleted + " ended after")) << provider->Log();

    for (const std::string &subscriber : {dropped, deleted}) {
        const std::vector<std::string> warnings = WarningsAbout(provider->Log(), subscriber);
        // One warning for the first failure and one for the end. The "3 of 10" line waited for
        // above is therefore not a warning, or 42 would have three.
        ASSERT_EQ(warnings.size(), 2u) << provider->Log();
        EXPECT_NE(warnings[0].find(status), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[1].find("after 3 failed deliveries in a row, the last: " + status), std::string::npos)
            << warnings[1];
    }
    // Both closing warnings count 3 failures; only the one for 41 must say that it was dropped.
    EXPECT_NE(WarningsAbout(provider->Log(), dropped)[1].find("dropped"), std::string::npos);
}

// A subscriber that takes a connection and never answers holds its first delivery; the
// queue of one behind it fills, and each of the next three indications finds it full, a
// failure: the first is a warning, the drop at the threshold another, which counts what it
// discards.
TEST_F(SubscriptionTest, IndicationsAFullQueueRefusesAreReportedNotLostSilently) {
    Start({"--delivery-timeout", "120000", "--delivery-queue", "1"});
    SilentPort dead(true);
    const std::string subscriber = "ncacn_ip_tcp:" + dead.address() + " #42";
    ASSERT_EQ(Subscribe(dead.address(), 42, 3), 0u);
    AddWidget();
    // Waits until the first delivery is under way and has left the queue. If it still lay there,
    // the next widget would already find the queue full and the counts below would shift.
    ASSERT_TRUE(provider->WaitForLog("sending component added to " + subscriber)) << provider->Log();
    // Widget 2 takes the single place in the queue; 3, 4 and 5 find it full, which makes failures
    // 1, 2 and 3 and reaches the threshold.
    for (int i = 0; i < 4; ++i) AddWidget();
    ASSERT_TRUE(provider->WaitForLog(subscriber + " dropped")) << provider->Log();
    const std::vector<std::string> warnings = WarningsAbout(provider->Log(), subscriber);
    ASSERT_EQ(warnings.size(), 2u) << provider->Log();
    EXPECT_NE(warnings[0].find("queue"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("dropped"), std::string::npos) << warnings[1];
    // The one discarded is widget 2's indication; the three refused ones never got into the queue.
    EXPECT_NE(warnings[1].find("1 waiting indication discarded"), std::string::npos) << warnings[1];
    EXPECT_TRUE(provider->Stop()) << provider->Log();
    provider.reset();
}

} // namespace
} // namespace dmi::provider::test
