/*
 * Builds the component by which the provider describes itself, with an identity group and two
 * tables about indication subscribers. Both tables start from the same four subscriber attributes,
 * add their own and name their keys. No subscriber rows are filled in here.
 */
#include "provider/provider_component.h"

#include "provider/database.h"
#include "provider/group_builder.h"
#include "provider/session.h"

#ifndef DMI_PROVIDER_VERSION
// Used when the build defines no version; it becomes the third value of the identity row.
#define DMI_PROVIDER_VERSION "0"
#endif

namespace dmi::provider {
namespace {

// Returns an unfinished builder holding attributes 1 to 4, so callers number their own from 5 and
// still have to set keys and call Build.
GroupBuilder SubscriberKeys(DmiId id, const char *name, const char *className) {
    GroupBuilder builder(id, name, className);
    builder.Attribute(1, "Subscriber RPC Type", MIF_DISPLAYSTRING, 64, MIF_READ_WRITE)
        .Attribute(2, "Subscriber Transport Type", MIF_DISPLAYSTRING, 64, MIF_READ_WRITE)
        .Attribute(3, "Subscriber Address", MIF_DISPLAYSTRING, 256, MIF_READ_WRITE)
        .Attribute(4, "Subscriber ID", MIF_INTEGER, 4, MIF_READ_WRITE);
    return builder;
}

} // namespace

Component BuildProviderComponent(std::int64_t startTime) {
    Component component;
    component.id = kProviderComponentId;
    component.name = "DMI Service Provider";
    component.description = "The dmiclient reference service provider";
    component.language = kDefaultLanguage;
    component.origin = Origin::kProvider;

    // Values are matched by position, so their order matters. The fifth is the start time, in the
    // place where StampInstallation puts the installation date of other components.
    Row identity = {
        Value::String("dmiclient project"),
        Value::String("dmiclient reference service provider"),
        Value::String(DMI_PROVIDER_VERSION),
        Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported),
        Value::Date(TimestampOf(startTime)),
        Value::Signed(7),
    };
    // Nothing of it changes while the provider runs: no rows to make at each request.
    component.groups.emplace(1, ComponentIdGroup(std::move(identity)));

    // The four subscriber attributes are the whole key, so a subscriber has a single row here.
    Group subscriptions = SubscriberKeys(kSubscriptionGroupId, "SP Indication Subscription", kSubscriptionClass)
                              .Attribute(5, "Subscription Expiration Warning Date", MIF_DATE, 0, MIF_READ_WRITE)
                              .Attribute(6, "Subscription Expiration Date", MIF_DATE, 0, MIF_READ_WRITE)
                              .Attribute(7, "Indication Failure Threshold", MIF_INTEGER, 4, MIF_READ_WRITE)
                              .Keys({1, 2, 3, 4})
                              .Description("One row per subscriber of indications")
                              .Build();
    // Makes DeleteGroup refuse the group. Group 1 needs no such mark, as its ID is refused there
    // anyway.
    subscriptions.removable = false;
    component.groups.emplace(kSubscriptionGroupId, std::move(subscriptions));

    // Component ID and class belong to the key too, so one subscriber can have many filters.
    // Severity does not: two rows differing only in severity would have the same key.
    Group filters = SubscriberKeys(kFilterGroupId, "SPFilterInformation", kFilterClass)
                        .Attribute(5, "Component ID", MIF_INTEGER, 4, MIF_READ_WRITE)
                        .Attribute(6, "Group Class String", MIF_DISPLAYSTRING, 256, MIF_READ_WRITE)
                        .Attribute(7, "Event Severity", MIF_INTEGER, 4, MIF_READ_WRITE)
                        .Keys({1, 2, 3, 4, 5, 6})
                        .Description("Which events each subscriber wants")
                        .Build();
    filters.removable = false;
    component.groups.emplace(kFilterGroupId, std::move(filters));
    return component;
}

} // namespace dmi::provider
