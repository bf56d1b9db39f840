// Building the records the soak sends.
#pragma once

#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace soak {

// A DmiString over text this object keeps.
class Text {
public:
    explicit Text(std::string text) : text_(std::move(text)), string_{DmiUnsigned(text_.size()), text_.data()} {}
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    DmiString *get() { return &string_; }

private:
    std::string text_;
    DmiString string_;
};

// A timestamp `fromNow` seconds away, in UTC.
DmiTimestamp TimestampIn(long fromNow);

// The four keys of a subscriber and the rows that subscribe it to the provider's test event.
class SubscriberRows {
public:
    SubscriberRows(const std::string &transport, const std::string &address, DmiInteger id, long warnIn,
                   DmiInteger failureThreshold);
    DmiErrorStatus Add(DmiHandle handle);
    DmiErrorStatus Remove(DmiHandle handle);
    // Moves the warning date of the subscription row: a row change the provider answers
    // with a notice when the date comes.
    DmiErrorStatus WarnIn(DmiHandle handle, long seconds);

private:
    DmiRowData Row(DmiId group, std::vector<DmiAttributeData> &values, DmiAttributeValues &list, size_t keys);

    Text rpc_{"DCE"}, transport_, address_, eventClass_{"DMICLIENT|Test Event|1.0"};
    DmiInteger id_;
    DmiTimestamp warning_, expiry_;
    std::vector<DmiAttributeData> subscription_, filter_;
    DmiAttributeValues subscriptionValues_{}, filterValues_{};
};

} // namespace soak
