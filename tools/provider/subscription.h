// The rows of component 1's subscription and filter tables, as the delivery reads them.
// Their first four attributes name the subscriber; a subscription row adds its dates and
// failure threshold, a filter row the component, group class and severities it wants.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "provider/observer.h"

namespace dmi::provider {

struct SubscriberKey {
    std::string rpcType;
    std::string transport;
    std::string address;
    std::int64_t id = 0;
    auto operator<=>(const SubscriberKey &) const = default;
    std::string Describe() const;
};

using WallClock = std::chrono::system_clock;

struct Subscription {
    SubscriberKey key;
    std::optional<WallClock::time_point> warning; // none: no warning notice
    std::optional<WallClock::time_point> expiry;  // none: never expires
    std::int64_t failureThreshold = 1;            // consecutive failed deliveries that end it
    RowSnapshot row;
};

struct Filter {
    SubscriberKey key;
    DmiId compId = 0;          // 0: any component
    std::string className;     // empty: any class; without a version part: any version
    std::uint32_t severities = 0;
    bool Matches(DmiId eventComponent, const std::string &eventClass, std::uint32_t severity) const;
};

// Nothing when the row lacks a subscriber key.
std::optional<Subscription> SubscriptionFromRow(const RowSnapshot &row);
std::optional<Filter> FilterFromRow(const RowSnapshot &row);
std::optional<SubscriberKey> KeyFromRow(const RowSnapshot &row);

// The moment a date record (yyyymmddHHMMSS.uuuuuu+ooo) stands for; nothing when a field
// of the date or time is `*` or the text is not a date.
std::optional<WallClock::time_point> MomentOf(const std::string &date);

} // namespace dmi::provider
