/*
 * Runs the watch command: it starts a listener, subscribes with the provider, prints each
 * indication as a line and removes its rows at the end. The library's callbacks find their state
 * through the global `current`, print through Print and wake the main thread, which waits for a
 * signal, a count, a deadline or an expiry and checks the subscription in between. Signals must be
 * blocked before the listener starts, and `current` must be set before a callback can run. Output
 * lines go to stdout and notes about the watch to stderr.
 */
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/settings.h"
#include "reachability.h"
#include "records.h"
#include "station_address.h"
#include "status_names.h"
#include "values.h"
#include "watch_subscription.h"

namespace dmi::cli {
namespace {

// Zero for count or seconds means no limit, and an empty transport means the one the connection
// uses. The component and class go to the provider as its filter; nothing is filtered here.
struct Options {
    std::string transport;
    unsigned count = 0;
    unsigned seconds = 0;
    unsigned lifetime = 3600;
    unsigned check = 10;
    DmiId filterComponent = 0;
    std::string filterClass;
};

// The callbacks are plain C functions: they report to the one watch of this process.
struct Watch {
    bool json = false;
    std::string node;
    // Borrowed from RunWatch, which keeps it alive until delivery is stopped.
    WatchSubscription *subscription = nullptr;
    unsigned wanted = 0;
    // Guards seen and expired, and keeps lines printed by different callbacks from mixing.
    std::mutex lock;
    std::condition_variable changed;
    unsigned seen = 0;
    bool expired = false;
} *current = nullptr;

// The row's values by id, named as `dmi rows` names them where the provider describes the group.
nlohmann::json RowJson(const DmiRowData &row) {
    std::map<DmiId, std::string> names;
    // This may call the provider, so rows are built before Print takes the watch's lock. The map
    // comes back empty when the names cannot be had, and the values then carry an empty name.
    if (current && current->subscription) names = current->subscription->AttributeNamesOf(row.compId, row.groupId);
    nlohmann::json values = nlohmann::json::object();
    for (DmiUnsigned i = 0; row.values && row.values->list && i < row.values->size; ++i) {
        const DmiAttributeData &data = row.values->list[i];
        auto name = names.find(data.id);
        values[std::to_string(data.id)] = NamedValue(data.id, name == names.end() ? "" : name->second, data.data);
    }
    return {{"compId", row.compId}, {"groupId", row.groupId}, {"className", Text(row.className)}, {"values", values}};
}

// All callbacks end here. Text mode walks the JSON object, whose keys are sorted, so fields come
// in alphabetical order after the kind, as in "component-deleted  compId=2  handle=7  node=...".
// Strings are printed without quotes, and nested values such as rows as JSON.
DmiErrorStatus Print(const char *kind, DmiNodeAddress *sender, nlohmann::json fields, bool expiry = false) {
    if (!current) return 0;
    fields["indication"] = kind;
    fields["node"] = current->node;
    fields["sender"] = sender ? Text(sender->address) : "";
    std::lock_guard guard(current->lock);
    if (current->json) {
        std::cout << fields.dump() << std::endl;
    } else {
        std::string line = std::string(kind);
        for (auto &[key, value] : fields.items())
            if (key != "indication") line += "  " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        std::cout << line << std::endl;
    }
    // Counted and notified under the lock, so the waiting thread cannot miss the change between
    // testing its condition and going to sleep. Every kind of indication counts towards --count,
    // subscription notices included.
    ++current->seen;
    if (expiry) current->expired = true;
    current->changed.notify_all();
    return 0;
}

DmiErrorStatus DMI_API OnEvent(DmiUnsigned handle, DmiNodeAddress *sender, DmiString *language, DmiId compId,
                               DmiTimestamp *timestamp, DmiMultiRowData *rowData) {
    nlohmann::json rows = nlohmann::json::array();
    for (DmiUnsigned i = 0; rowData && rowData->list && i < rowData->size; ++i) rows.push_back(RowJson(rowData->list[i]));
    // Wraps the borrowed timestamp so that FormatValue can print it; a null one prints as empty
    // text.
    DmiDataUnion when{MIF_DATE, {}};
    when.value.date = timestamp;
    return Print("event", sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)},
                                   {"time", FormatValue(when)}, {"rows", rows}});
}
DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiComponentInfo *info) {
    return Print("component-added", sender, {{"handle", handle}, {"compId", info->id}, {"name", Text(info->name)}});
}
DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId) {
    return Print("component-deleted", sender, {{"handle", handle}, {"compId", compId}});
}
DmiErrorStatus DMI_API OnLanguageAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language) {
    return Print("language-added", sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)}});
}
DmiErrorStatus DMI_API OnLanguageDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language) {
    return Print("language-deleted", sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)}});
}
DmiErrorStatus DMI_API OnGroupAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiGroupInfo *info) {
    return Print("group-added", sender, {{"handle", handle}, {"compId", compId}, {"groupId", info->id},
                                         {"name", Text(info->name)}, {"className", Text(info->className)}});
}
DmiErrorStatus DMI_API OnGroupDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiId groupId) {
    return Print("group-deleted", sender, {{"handle", handle}, {"compId", compId}, {"groupId", groupId}});
}
DmiErrorStatus DMI_API OnSubscriptionNotice(DmiUnsigned handle, DmiNodeAddress *sender, DmiBoolean expired,
                                            DmiRowData *rowData) {
    return Print("subscription-notice", sender,
                 {{"handle", handle}, {"expired", expired != 0}, {"row", RowJson(*rowData)}}, expired != 0);
}

// The listener registers with this host's endpoint mapper: without one the start fails with
// a status that does not say so.
void StartListener(DmiIndicationCallbacks &callbacks) {
    // The address of the caller's callbacks is passed, so RunWatch keeps them in its own frame for
    // the whole watch.
    DmiErrorStatus status = DmiStartDeliverIndications(0, &callbacks);
    if (Succeeded(status)) return;
    const std::string mapper = rpc::SettingsFromEnvironment().localDirectory + "/" + rpc::epm::MapperSocketName();
    // A probe made only after a failure, to choose the message. The long hint is given when the
    // status is the general RPC failure and the mapper's socket does not answer; otherwise the
    // status is reported alone.
    ConnectAttempt attempt = TryLocal(mapper);
    if (status != DMIERR_RPC_OTHER_FAILURE || attempt.outcome == ConnectAttempt::Connected)
        throw DmiFailure("DmiStartDeliverIndications", status);
    throw DmiFailure("DmiStartDeliverIndications", status,
                     {"indications need this host's endpoint mapper, and none answers on " + mapper + " (" +
                          attempt.Describe() + ")",
                      "start one ('dmi-epmapper', or 'systemctl start dmi-epmapper'), or point DMI_RPC_LOCAL_DIR "
                      "and DMI_RPC_EPMAPPER_SOCKET at the socket of one that runs"});
}

// A watch that ended in failure after it was set up: main prints the text and exits 1.
class WatchFailure : public DmiFailure {
public:
    // The base class gets no call name, just the status; what() returns the text kept here instead
    // of the base's message.
    WatchFailure(const std::string &text, DmiErrorStatus status) : DmiFailure("", status), text_(text) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

std::string DateText(long secondsFromNow) {
    DmiTimestamp stamp = TimestampFromNow(secondsFromNow);
    return std::string(reinterpret_cast<const char *>(&stamp), 25);
}

// Waits until the watch should stop, checking the subscription every `check` seconds.
void WaitForTheEnd(Watch &state, const Options &o, WatchSubscription &subscription, std::atomic<bool> &signalled) {
    using Clock = std::chrono::steady_clock;
    // Without --for the deadline is the largest time point, so the earlier of the two times below
    // is the next check.
    const auto deadline = o.seconds ? Clock::now() + std::chrono::seconds(o.seconds) : Clock::time_point::max();
    for (;;) {
        const auto nextCheck = Clock::now() + std::chrono::seconds(o.check);
        {
            std::unique_lock guard(state.lock);
            // True means a reason to stop; false means that the time of the next check came first.
            // With --check 10 and --for 25, the wait times out near 10 and 20 seconds for a check,
            // then wakes at 25 with the deadline reached and returns.
            if (state.changed.wait_until(guard, std::min(deadline, nextCheck), [&] {
                    return signalled || state.expired || (state.wanted && state.seen >= state.wanted) ||
                           Clock::now() >= deadline;
                }))
                return;
        }
        // Called after the guard's scope has closed, so callbacks can go on printing while the
        // provider is asked. A lost registration does not end the watch: the next round tries
        // again.
        if (subscription.Check() == WatchSubscription::State::kEnded) return;
    }
}

std::vector<std::string> SubscriptionValues(const std::vector<std::string> &keys, long lifetime) {
    std::vector<std::string> row = keys;
    // Attribute 5 is a date ahead of the expiry in attribute 6: a minute earlier, or half the
    // lifetime when that is a minute or less. A lifetime of 3600 gives 3540 and 3600 seconds from
    // now; 40 gives 20 and 40.
    row.push_back("5=" + DateText(lifetime > 60 ? lifetime - 60 : lifetime / 2));
    row.push_back("6=" + DateText(lifetime));
    row.push_back("7=3");
    return row;
}

std::vector<std::string> FilterValues(const std::vector<std::string> &keys, const Options &o) {
    std::vector<std::string> row = keys;
    // Component 0 and an empty class, the defaults of the options, leave the events unrestricted.
    row.push_back("5=" + std::to_string(o.filterComponent));
    row.push_back("6=" + o.filterClass);
    row.push_back("7=63");
    return row;
}

// Subscribes with the address the provider reaches the listener at, on the watch's transport.
void Subscribe(const Connection &connection, const Options &o, WatchSubscription &subscription) {
    std::string transport = o.transport.empty() ? connection.transport : o.transport;
    DmiString transportName = StringOf(transport);
    DmiString *listener = nullptr;
    Check("DmiGetSubscriptionAddress", DmiGetSubscriptionAddress(0, &transportName, &listener));
    Owned<DmiString> ownedListener(listener);
    // The registration first: a provider that cannot be reached is told with its causes.
    subscription.Open();
    const std::string address = SubscriptionAddress(connection, transport, Text(listener));

    // Both rows begin with these four items, which tie the filter to its subscription. The process
    // id keeps apart two watches that use the same transport and address.
    std::vector<std::string> keys = {"1=DCE", "2=" + transport, "3=" + address, "4=" + std::to_string(getpid())};
    subscription.Subscribe(SubscriptionValues(keys, o.lifetime), FilterValues(keys, o));
    std::cerr << "dmi: watching for indications at " << address << " (" << transport << "); interrupt to stop"
              << std::endl;
}

void RunWatch(Context &context, const Options &o) {
    // Signals are taken by this thread alone, so the listener's threads inherit a mask without them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // sigtimedwait below needs the signals blocked. One that arrives during the setup stays
    // pending and is taken as soon as the waiter runs, so an interrupt then still leads to an
    // orderly removal of the rows.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    WatchSubscription subscription(context.connection);
    Watch state;
    state.json = context.output.json;
    state.wanted = o.count;
    state.node = NodeText(context.connection);
    state.subscription = &subscription;
    // Set before StartListener, since an indication may come as soon as the listener runs.
    current = &state;
    DmiIndicationCallbacks callbacks{OnEvent, OnComponentAdded, OnComponentDeleted, OnLanguageAdded,
                                     OnLanguageDeleted, OnGroupAdded, OnGroupDeleted, OnSubscriptionNotice};
    // Declared after the state, the subscription and the callbacks, so it is destroyed before
    // them: delivery is stopped and `current` cleared while they still exist. It also runs when
    // the start or the subscription throws.
    struct StopOnExit {
        ~StopOnExit() {
            DmiStopDeliverIndications(0);
            current = nullptr;
        }
    } stopOnExit;
    StartListener(callbacks);

    Subscribe(context.connection, o, subscription);

    std::atomic<bool> signalled{false};
    std::thread waiter([&] {
        timespec poll{0, 200 * 1000 * 1000};
        siginfo_t info;
        // The poll of 200 ms bounds how long the join below waits once the main thread sets the
        // flag. Each round notifies under the lock, after the flag is set, so a signal reaches the
        // waiting thread's condition.
        while (!signalled) {
            if (sigtimedwait(&stops, &info, &poll) > 0) signalled = true;
            std::lock_guard guard(state.lock);
            state.changed.notify_all();
        }
    });
    WaitForTheEnd(state, o, subscription, signalled);
    signalled = true;
    waiter.join();

    // An expired subscription was removed by the provider.
    DmiErrorStatus left = state.expired ? 0 : subscription.Unsubscribe();
    std::cerr << "dmi: " << state.seen << " indications" << (left || subscription.ended() ? "" : "; unsubscribed")
              << std::endl;
    // An ended subscription is reported ahead of rows left behind, since it explains why the watch
    // stopped delivering.
    if (subscription.ended())
        throw WatchFailure("the subscription with " + NodeText(context.connection) + " ended before the watch did",
                           0x010A);
    if (left) throw WatchFailure("rows of this watch are left at " + NodeText(context.connection), left);
}

} // namespace

void AddWatchCommand(CLI::App &app, Context &context) {
    // Shared with the callback because the parser writes into these options and runs the watch
    // after this function has returned. The context is held by reference and must outlive the app.
    auto o = std::make_shared<Options>();
    auto *watch = app.add_subcommand("watch", "Subscribe with the provider and print indications as they arrive");
    watch->add_option("--listen", o->transport, "Transport the indications come in on (default: the one used to reach the provider)");
    watch->add_option("--count", o->count, "Stop after this many indications");
    watch->add_option("--for", o->seconds, "Stop after this many seconds");
    watch->add_option("--lifetime", o->lifetime, "Seconds until the subscription expires")->capture_default_str();
    watch->add_option("--component", o->filterComponent, "Only events of this component (0: all)");
    watch->add_option("--class", o->filterClass, "Only events of groups of this class");
    // The range keeps out zero, with which the wait would time out at once and the provider would
    // be asked without pause.
    watch->add_option("--check", o->check, "Seconds between checks that the provider still holds the subscription")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    watch->callback([&context, o] { RunWatch(context, *o); });
}

} // namespace dmi::cli
