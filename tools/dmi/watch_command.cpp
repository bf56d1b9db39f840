#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "commands.h"
#include "records.h"
#include "values.h"

namespace dmi::cli {
namespace {

struct Options {
    std::string transport;
    unsigned count = 0;
    unsigned seconds = 0;
    unsigned lifetime = 3600;
    DmiId filterComponent = 0;
    std::string filterClass;
};

// The callbacks are plain C functions: they report to the one watch of this process.
struct Watch {
    bool json = false;
    unsigned wanted = 0;
    std::mutex lock;
    std::condition_variable changed;
    unsigned seen = 0;
    bool expired = false;
} *current = nullptr;

nlohmann::json RowJson(const DmiRowData &row) {
    nlohmann::json values = nlohmann::json::object();
    for (DmiUnsigned i = 0; row.values && row.values->list && i < row.values->size; ++i)
        values[std::to_string(row.values->list[i].id)] = ValueJson(row.values->list[i].data);
    return {{"compId", row.compId}, {"groupId", row.groupId}, {"className", Text(row.className)},
            {"values", values}};
}

DmiErrorStatus Print(const char *kind, DmiNodeAddress *sender, nlohmann::json fields, bool expiry = false) {
    if (!current) return 0;
    fields["indication"] = kind;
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
    ++current->seen;
    if (expiry) current->expired = true;
    current->changed.notify_all();
    return 0;
}

DmiErrorStatus DMI_API OnEvent(DmiUnsigned handle, DmiNodeAddress *sender, DmiString *language, DmiId compId,
                               DmiTimestamp *timestamp, DmiMultiRowData *rowData) {
    nlohmann::json rows = nlohmann::json::array();
    for (DmiUnsigned i = 0; rowData && rowData->list && i < rowData->size; ++i) rows.push_back(RowJson(rowData->list[i]));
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

// The group of component 1 whose class starts with `prefix`; 0 when the provider has none.
DmiId FindGroup(DmiHandle handle, const std::string &prefix) {
    OutRecord<DmiClassNameList> classes;
    Check("DmiListClassNames", DmiListClassNames(handle, 0, 1, classes.slot()));
    for (DmiUnsigned i = 0; classes && classes->list && i < classes->size; ++i)
        if (Text(classes->list[i].className).rfind(prefix, 0) == 0) return classes->list[i].id;
    return 0;
}

std::string DateText(long secondsFromNow) {
    DmiTimestamp stamp = TimestampFromNow(secondsFromNow);
    return std::string(reinterpret_cast<const char *>(&stamp), 25);
}

} // namespace

void AddWatchCommand(CLI::App &app, Context &context) {
    auto o = std::make_shared<Options>();
    auto *watch = app.add_subcommand("watch", "Subscribe with the provider and print indications as they arrive");
    watch->add_option("--listen", o->transport, "Transport the indications come in on (default: the one used to reach the provider)");
    watch->add_option("--count", o->count, "Stop after this many indications");
    watch->add_option("--for", o->seconds, "Stop after this many seconds");
    watch->add_option("--lifetime", o->lifetime, "Seconds until the subscription expires")->capture_default_str();
    watch->add_option("--component", o->filterComponent, "Only events of this component (0: all)");
    watch->add_option("--class", o->filterClass, "Only events of groups of this class");
    watch->callback([&context, o] {
        // Signals are taken by this thread alone, so the listener's threads inherit a mask without them.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);

        Watch state;
        state.json = context.output.json;
        state.wanted = o->count;
        current = &state;
        DmiIndicationCallbacks callbacks{OnEvent, OnComponentAdded, OnComponentDeleted, OnLanguageAdded,
                                         OnLanguageDeleted, OnGroupAdded, OnGroupDeleted, OnSubscriptionNotice};
        Check("DmiStartDeliverIndications", DmiStartDeliverIndications(0, &callbacks));
        struct StopOnExit {
            ~StopOnExit() {
                DmiStopDeliverIndications(0);
                current = nullptr;
            }
        } stopOnExit;

        std::string transport = o->transport.empty() ? context.connection.transport : o->transport;
        DmiString transportName = StringOf(transport);
        DmiString *address = nullptr;
        Check("DmiGetSubscriptionAddress", DmiGetSubscriptionAddress(0, &transportName, &address));
        Owned<DmiString> ownedAddress(address);

        Session session(context.connection);
        DmiId subscriptions = FindGroup(session.handle(), "DMTF|SP Indication Subscription|");
        DmiId filters = FindGroup(session.handle(), "DMTF|SPFilterInformation|");
        if (!subscriptions) throw std::invalid_argument("the provider has no subscription table");

        std::string subscriber = std::to_string(getpid());
        std::vector<std::string> keys = {"1=DCE", "2=" + transport, "3=" + Text(address), "4=" + subscriber};
        std::vector<std::string> row = keys;
        long lifetime = o->lifetime;
        row.push_back("5=" + DateText(lifetime > 60 ? lifetime - 60 : lifetime / 2));
        row.push_back("6=" + DateText(lifetime));
        row.push_back("7=3");
        AttributeValues values;
        AddAssignments(values, row, AttributeTypes(session.handle(), 1, subscriptions));
        DmiRowData subscription{1, subscriptions, nullptr, nullptr, values.get()};
        Check("DmiAddRow", DmiAddRow(session.handle(), &subscription));

        AttributeValues filterValues;
        bool filtered = filters != 0;
        if (filtered) {
            std::vector<std::string> filter = keys;
            filter.push_back("5=" + std::to_string(o->filterComponent));
            filter.push_back("6=" + o->filterClass);
            filter.push_back("7=63");
            AddAssignments(filterValues, filter, AttributeTypes(session.handle(), 1, filters));
            DmiRowData filterRow{1, filters, nullptr, nullptr, filterValues.get()};
            filtered = DmiAddRow(session.handle(), &filterRow) == DMIERR_NO_ERROR;
        }
        std::cerr << "dmi: watching for indications at " << Text(address) << " (" << transport
                  << "); interrupt to stop" << std::endl;

        std::atomic<bool> signalled{false};
        std::thread waiter([&] {
            int signal = 0;
            timespec poll{0, 200 * 1000 * 1000};
            siginfo_t info;
            while (!signalled) {
                if ((signal = sigtimedwait(&stops, &info, &poll)) > 0) signalled = true;
                std::lock_guard guard(state.lock);
                state.changed.notify_all();
            }
        });
        {
            std::unique_lock guard(state.lock);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o->seconds);
            state.changed.wait_until(guard, o->seconds ? deadline : std::chrono::steady_clock::time_point::max(), [&] {
                return signalled || state.expired || (state.wanted && state.seen >= state.wanted) ||
                       (o->seconds && std::chrono::steady_clock::now() >= deadline);
            });
        }
        signalled = true;
        waiter.join();

        if (!state.expired) {
            if (filtered) {
                AttributeValues filterKeys;
                AddAssignments(filterKeys, keys, AttributeTypes(session.handle(), 1, filters));
                DmiRowData filterRow{1, filters, nullptr, filterKeys.get(), nullptr};
                DmiDeleteRow(session.handle(), &filterRow);
            }
            AttributeValues subscriptionKeys;
            AddAssignments(subscriptionKeys, keys, AttributeTypes(session.handle(), 1, subscriptions));
            DmiRowData ending{1, subscriptions, nullptr, subscriptionKeys.get(), nullptr};
            Check("DmiDeleteRow", DmiDeleteRow(session.handle(), &ending));
        }
        std::cerr << "dmi: " << state.seen << " indications; unsubscribed" << std::endl;
    });
}

} // namespace dmi::cli
