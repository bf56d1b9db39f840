#include "indication_feed.h"

#include <iostream>

#include "records.h"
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

// The subscription's notes on stderr; its end is a warning, as the target is subscribed at
// again once a probe reaches it.
void Tell(dmi::Subscription::Note note, std::string_view text) {
    std::cerr << "dmi-exporter: " << (note == dmi::Subscription::Note::kInfo ? "" : "warning: ") << text << std::endl;
}

} // namespace

IndicationFeed::IndicationFeed(TargetPool &pool, Figures &figures, Settings settings)
    : pool_(pool), figures_(figures), settings_(settings) {
    current = this;
    DmiErrorStatus status = DmiStartDeliverIndications(0, &callbacks);
    if (!DmiSucceeded(status)) {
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
        dmi::SubscriptionOptions options; // every component, class and severity
        options.lifetime = static_cast<long>(settings_.lifetime.count());
        options.id = static_cast<DmiInteger>(target.subscriberId);
        auto subscribed = std::make_unique<Subscribed>(
            dmi::Session(target.connection.node, target.connection.transport), std::move(options));
        subscribed->subscription.OnNote(Tell);
        std::cerr << "dmi-exporter: subscribed at " << target.connection.node << " for indications to "
                  << subscribed->subscription.address() << std::endl;
        target.subscription = std::move(subscribed);
        target.subscribedAt = now;
    } catch (const std::exception &e) {
        std::cerr << "dmi-exporter: cannot subscribe at " << target.connection.node << ": " << e.what() << std::endl;
    }
}

void IndicationFeed::Tend(Target &target) {
    const Clock::time_point now = Clock::now();
    if (target.subscription && now - target.subscribedAt >= settings_.lifetime / 2) {
        // In place: deliveries go on. Where the provider refuses, the rows are made anew.
        try {
            target.subscription->subscription.Extend();
            target.subscribedAt = now;
        } catch (const dmi::Error &) {
            Forget(target);
            target.nextAttempt = now;
        }
    }
    if (now < target.nextAttempt) return;
    if (!target.subscription) {
        if (target.reached()) Subscribe(target);
        return;
    }
    target.nextAttempt = now + settings_.check;
    if (target.subscription->subscription.Check() == dmi::Subscription::State::kEnded) {
        target.subscription.reset();
        target.nextAttempt = now; // subscribed again once a probe reaches it
    }
}

void IndicationFeed::Forget(Target &target) {
    if (!target.subscription) return;
    target.subscription->subscription.Unsubscribe();
    target.subscription->subscription.OnNote({}); // a row left is told once
    target.subscription.reset();
}

} // namespace dmi::exporter
