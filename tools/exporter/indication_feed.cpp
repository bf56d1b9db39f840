#include "indication_feed.h"

#include <iostream>

#include "records.h"
#include "station_address.h"
#include "status_names.h"
#include "values.h"

namespace dmi::exporter {
namespace {

IndicationFeed *current = nullptr;

DmiErrorStatus Deliver(DmiUnsigned handle, const char *kind, const std::string &eventClass = "") {
    if (current) current->Deliver(handle, kind, eventClass);
    return DMIERR_NO_ERROR;
}

DmiErrorStatus DMI_API OnEvent(DmiUnsigned handle, DmiNodeAddress *, DmiString *, DmiId, DmiTimestamp *,
                               DmiMultiRowData *rows) {
    std::string eventClass = rows && rows->list && rows->size ? cli::Text(rows->list[0].className) : "";
    return Deliver(handle, "event", eventClass);
}
DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned handle, DmiNodeAddress *, DmiComponentInfo *) {
    return Deliver(handle, "component_added");
}
DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned handle, DmiNodeAddress *, DmiId) {
    return Deliver(handle, "component_deleted");
}
DmiErrorStatus DMI_API OnLanguageAdded(DmiUnsigned handle, DmiNodeAddress *, DmiId, DmiString *) {
    return Deliver(handle, "language_added");
}
DmiErrorStatus DMI_API OnLanguageDeleted(DmiUnsigned handle, DmiNodeAddress *, DmiId, DmiString *) {
    return Deliver(handle, "language_deleted");
}
DmiErrorStatus DMI_API OnGroupAdded(DmiUnsigned handle, DmiNodeAddress *, DmiId, DmiGroupInfo *) {
    return Deliver(handle, "group_added");
}
DmiErrorStatus DMI_API OnGroupDeleted(DmiUnsigned handle, DmiNodeAddress *, DmiId, DmiId) {
    return Deliver(handle, "group_deleted");
}
DmiErrorStatus DMI_API OnSubscriptionNotice(DmiUnsigned handle, DmiNodeAddress *, DmiBoolean expired, DmiRowData *) {
    return Deliver(handle, expired ? "subscription_expired" : "subscription_expiring");
}

DmiIndicationCallbacks callbacks{OnEvent,           OnComponentAdded, OnComponentDeleted, OnLanguageAdded,
                                 OnLanguageDeleted, OnGroupAdded,     OnGroupDeleted,     OnSubscriptionNotice};

std::string DateText(std::chrono::seconds fromNow) {
    DmiTimestamp stamp = cli::TimestampFromNow(static_cast<long>(fromNow.count()));
    return std::string(reinterpret_cast<const char *>(&stamp), 25);
}

// The address this host's listener is reached at from the target's provider.
std::string ListenerAddress(const cli::Connection &connection) {
    DmiString transport = cli::StringOf(connection.transport);
    DmiString *listener = nullptr;
    cli::Check("DmiGetSubscriptionAddress", DmiGetSubscriptionAddress(0, &transport, &listener));
    cli::Owned<DmiString> owned(listener);
    return cli::SubscriptionAddress(connection, connection.transport, cli::Text(listener));
}

} // namespace

IndicationFeed::IndicationFeed(TargetPool &pool, Figures &figures, Settings settings)
    : pool_(pool), figures_(figures), settings_(settings) {
    current = this;
    DmiErrorStatus status = DmiStartDeliverIndications(0, &callbacks);
    if (!cli::Succeeded(status)) {
        current = nullptr;
        throw cli::DmiFailure("DmiStartDeliverIndications", status);
    }
}

IndicationFeed::~IndicationFeed() {
    DmiStopDeliverIndications(0);
    current = nullptr;
}

void IndicationFeed::Deliver(DmiUnsigned handle, const char *kind, const std::string &eventClass) {
    std::shared_ptr<Target> target = pool_.BySubscriber(handle);
    if (!target) {
        figures_.Unclaimed();
        return;
    }
    target->Received(kind, eventClass);
}

void IndicationFeed::Subscribe(Target &target) {
    const Clock::time_point now = Clock::now();
    target.nextAttempt = now + settings_.check;
    try {
        auto subscription = std::make_unique<cli::WatchSubscription>(target.connection);
        subscription->Open();
        const std::string address = ListenerAddress(target.connection);
        const std::vector<std::string> keys = {"1=DCE", "2=" + target.connection.transport, "3=" + address,
                                               "4=" + std::to_string(target.subscriberId)};
        std::vector<std::string> row = keys, filter = keys;
        const auto lifetime = settings_.lifetime;
        row.insert(row.end(), {"5=" + DateText(lifetime - lifetime / 10), "6=" + DateText(lifetime), "7=3"});
        filter.insert(filter.end(), {"5=0", "6=", "7=63"}); // every component, class and severity
        subscription->Subscribe(row, filter);
        target.subscription = std::move(subscription);
        target.subscribedAt = now;
        std::cerr << "dmi-exporter: subscribed at " << target.connection.node << " for indications to " << address
                  << std::endl;
    } catch (const std::exception &e) {
        std::cerr << "dmi-exporter: cannot subscribe at " << target.connection.node << ": " << e.what() << std::endl;
    }
}

void IndicationFeed::Tend(Target &target) {
    const Clock::time_point now = Clock::now();
    if (target.subscription && now - target.subscribedAt >= settings_.lifetime / 2) {
        Forget(target);
        target.nextAttempt = now;
    }
    if (now < target.nextAttempt) return;
    if (!target.subscription) {
        if (target.reached()) Subscribe(target);
        return;
    }
    target.nextAttempt = now + settings_.check;
    if (target.subscription->Check() == cli::WatchSubscription::State::kEnded) {
        target.subscription.reset();
        target.nextAttempt = now; // subscribed again once a probe reaches it
    }
}

void IndicationFeed::Forget(Target &target) {
    if (!target.subscription) return;
    target.subscription->Unsubscribe();
    target.subscription.reset();
}

} // namespace dmi::exporter
