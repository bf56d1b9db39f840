/*
 * Turns table rows into subscriber keys, subscriptions and filters, and decides whether an event
 * passes a filter. Both row readers build the key first and return nothing without it, while their
 * other attributes have fallbacks. The lookups treat a missing attribute, one without a known
 * value and one of the wrong type alike, as absent.
 */
#include "provider/subscription.h"

#include <time.h>

#include <algorithm>
#include <cctype>

namespace dmi::provider {
namespace {

const Value *Find(const RowSnapshot &row, DmiId id) {
    for (const auto &[attribute, value] : row.values)
        if (attribute == id && value.known()) return &value;
    return nullptr;
}

std::optional<std::int64_t> Number(const RowSnapshot &row, DmiId id) {
    const Value *v = Find(row, id);
    if (!v || IsStringType(v->type) || v->type == MIF_DATE) return std::nullopt;
    return v->integer();
}

std::optional<std::string> Text(const RowSnapshot &row, DmiId id) {
    const Value *v = Find(row, id);
    if (!v || !IsStringType(v->type)) return std::nullopt;
    return v->text;
}

std::optional<WallClock::time_point> Date(const RowSnapshot &row, DmiId id) {
    const Value *v = Find(row, id);
    if (!v || v->type != MIF_DATE) return std::nullopt;
    return MomentOf(v->text);
}

std::optional<int> Digits(const std::string &text, std::size_t at, std::size_t count) {
    int n = 0;
    // There is no bounds check here: the caller must make sure the text reaches `at + count`, as
    // MomentOf does with its size test.
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

} // namespace

std::string SubscriberKey::Describe() const {
    return transport + ":" + address + " #" + std::to_string(id);
}

bool Filter::Matches(DmiId eventComponent, const std::string &eventClass, std::uint32_t severity) const {
    // Severities are bit masks, so one shared bit is enough; a filter whose mask is 0 matches
    // nothing.
    if ((severities & severity) == 0) return false;
    if (compId != 0 && compId != eventComponent) return false;
    // With `A|B`, event class `A|B|001` matches but `A|BC|001` does not, because of the added bar.
    // A name with two bars must match exactly.
    if (className.empty() || className == eventClass) return true;
    // "Defining body|Name" names every version of the class.
    return std::count(className.begin(), className.end(), '|') == 1 && eventClass.starts_with(className + "|");
}

std::optional<SubscriberKey> KeyFromRow(const RowSnapshot &row) {
    auto rpcType = Text(row, 1), transport = Text(row, 2), address = Text(row, 3);
    auto id = Number(row, 4);
    if (!rpcType || !transport || !address || !id) return std::nullopt;
    return SubscriberKey{*rpcType, *transport, *address, *id};
}

std::optional<Subscription> SubscriptionFromRow(const RowSnapshot &row) {
    std::optional<SubscriberKey> key = KeyFromRow(row);
    if (!key) return std::nullopt;
    // A missing, zero or negative threshold becomes 1, so a single failed delivery reaches it.
    Subscription s{*key, Date(row, 5), Date(row, 6), std::max<std::int64_t>(1, Number(row, 7).value_or(1)), row};
    return s;
}

std::optional<Filter> FilterFromRow(const RowSnapshot &row) {
    std::optional<SubscriberKey> key = KeyFromRow(row);
    if (!key) return std::nullopt;
    // Without attribute 5 or 6 the filter accepts any component or class, but without attribute 7
    // its mask is 0 and nothing passes.
    return Filter{*key, static_cast<DmiId>(Number(row, 5).value_or(0)), Text(row, 6).value_or(""),
                  static_cast<std::uint32_t>(Number(row, 7).value_or(0))};
}

std::optional<WallClock::time_point> MomentOf(const std::string &date) {
    if (date.size() < 25 || date[14] != '.' || (date[21] != '+' && date[21] != '-')) return std::nullopt;
    auto year = Digits(date, 0, 4), month = Digits(date, 4, 2), day = Digits(date, 6, 2);
    auto hour = Digits(date, 8, 2), minute = Digits(date, 10, 2), second = Digits(date, 12, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    // timegm reads the fields as UTC whatever the local time zone, and the record's own offset is
    // then taken off. 12:00:00 with `+060` loses 3600 seconds and gives 11:00:00 UTC; with `-300`
    // it gains 18000 and gives 17:00:00.
    std::int64_t seconds = ::timegm(&fields);
    // The offset is minutes east of UTC; `*` there reads as UTC.
    if (auto offset = Digits(date, 22, 3)) seconds -= (date[21] == '-' ? -1 : 1) * std::int64_t{*offset} * 60;
    auto micros = Digits(date, 15, 6).value_or(0);
    return WallClock::time_point(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

} // namespace dmi::provider
