#include "records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace soak {

namespace {

constexpr DmiId kSubscriptionGroup = 2, kFilterGroup = 3, kProviderComponent = 1;
constexpr DmiInteger kInformation = 0x002;

DmiAttributeData TextAttribute(DmiId id, DmiString *s) {
    DmiAttributeData a{};
    a.id = id;
    a.data.type = MIF_DISPLAYSTRING;
    a.data.value.displayString = s;
    return a;
}

DmiAttributeData IntegerAttribute(DmiId id, DmiInteger value) {
    DmiAttributeData a{};
    a.id = id;
    a.data.type = MIF_INTEGER;
    a.data.value.integer = value;
    return a;
}

DmiAttributeData DateAttribute(DmiId id, DmiTimestamp *date) {
    DmiAttributeData a{};
    a.id = id;
    a.data.type = MIF_DATE;
    a.data.value.date = date;
    return a;
}

} // namespace

DmiTimestamp TimestampIn(long fromNow) {
    char text[64];
    std::time_t t = std::time(nullptr) + fromNow;
    std::tm utc{};
    gmtime_r(&t, &utc);
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    DmiTimestamp stamp;
    std::memset(&stamp, ' ', sizeof stamp);
    std::memcpy(&stamp, text, 25);
    return stamp;
}

SubscriberRows::SubscriberRows(const std::string &transport, const std::string &address, DmiInteger id, long warnIn,
                               DmiInteger failureThreshold)
    : transport_(transport), address_(address), id_(id), warning_(TimestampIn(warnIn)),
      expiry_(TimestampIn(24 * 3600)) {
    std::vector<DmiAttributeData> keys{TextAttribute(1, rpc_.get()), TextAttribute(2, transport_.get()),
                                       TextAttribute(3, address_.get()), IntegerAttribute(4, id_)};
    subscription_ = keys;
    subscription_.push_back(DateAttribute(5, &warning_));
    subscription_.push_back(DateAttribute(6, &expiry_));
    subscription_.push_back(IntegerAttribute(7, failureThreshold));
    filter_ = keys;
    filter_.push_back(IntegerAttribute(5, kProviderComponent));
    filter_.push_back(TextAttribute(6, eventClass_.get()));
    filter_.push_back(IntegerAttribute(7, kInformation));
}

DmiRowData SubscriberRows::Row(DmiId group, std::vector<DmiAttributeData> &values, DmiAttributeValues &list,
                               size_t keys) {
    list = {DmiUnsigned(keys ? keys : values.size()), values.data()};
    DmiRowData row{};
    row.compId = kProviderComponent;
    row.groupId = group;
    if (keys) row.keyList = &list;
    else row.values = &list;
    return row;
}

DmiErrorStatus SubscriberRows::Add(DmiHandle handle) {
    DmiRowData subscription = Row(kSubscriptionGroup, subscription_, subscriptionValues_, 0);
    if (DmiErrorStatus s = DmiAddRow(handle, &subscription)) return s;
    DmiRowData filter = Row(kFilterGroup, filter_, filterValues_, 0);
    return DmiAddRow(handle, &filter);
}

DmiErrorStatus SubscriberRows::Remove(DmiHandle handle) {
    DmiRowData filter = Row(kFilterGroup, filter_, filterValues_, 6);
    DmiErrorStatus first = DmiDeleteRow(handle, &filter);
    DmiRowData subscription = Row(kSubscriptionGroup, subscription_, subscriptionValues_, 4);
    DmiErrorStatus second = DmiDeleteRow(handle, &subscription);
    return first ? first : second;
}

DmiErrorStatus SubscriberRows::WarnIn(DmiHandle handle, long seconds) {
    warning_ = TimestampIn(seconds);
    DmiAttributeValues keys{4, subscription_.data()};
    DmiDataUnion value{};
    value.type = MIF_DATE;
    value.value.date = &warning_;
    return DmiSetAttribute(handle, kProviderComponent, kSubscriptionGroup, 5, &keys, DMI_SET, &value);
}

} // namespace soak
