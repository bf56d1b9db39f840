// Attribute values: the eight DMI data types as one std::variant, and the C records built
// from them for a request.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dmi/cpp/error.hpp"

namespace dmi {

/// A MIF_COUNTER value.
struct Counter {
    DmiCounter value = 0; ///< the count
    /// Compared by value.
    friend auto operator<=>(const Counter &, const Counter &) = default;
};
/// A MIF_COUNTER64 value.
struct Counter64 {
    DmiCounter64 value = 0; ///< the count
    /// Compared by value.
    friend auto operator<=>(const Counter64 &, const Counter64 &) = default;
};
/// A MIF_GAUGE value.
struct Gauge {
    DmiGauge value = 0; ///< the level
    /// Compared by value.
    friend auto operator<=>(const Gauge &, const Gauge &) = default;
};
/// A MIF_OCTETSTRING value: bytes, not text.
struct OctetString {
    std::string_view bytes; ///< the octets
    /// Compared by content.
    friend auto operator<=>(const OctetString &, const OctetString &) = default;
};
/// A MIF_DATE value: "yyyymmddhhmmss.uuuuuu+ooo", 25 characters (the three fill characters
/// of the record are left out).
struct Date {
    std::string_view text; ///< the 25 characters
    /// Compared by text.
    friend auto operator<=>(const Date &, const Date &) = default;
};

/// An attribute's value: one of the eight data types. MIF_INTEGER is DmiInteger,
/// MIF_INTEGER64 DmiInteger64 and MIF_DISPLAYSTRING std::string_view. In a reply the strings
/// are views into the reply and live as long as it; in a request they are the caller's.
using Value = std::variant<Counter, Counter64, Gauge, DmiInteger, DmiInteger64, OctetString, std::string_view, Date>;

/// The MIF data type of a value.
inline DmiDataType TypeOf(const Value &value) {
    static constexpr DmiDataType kTypes[] = {MIF_COUNTER, MIF_COUNTER64,   MIF_GAUGE,         MIF_INTEGER,
                                             MIF_INTEGER64, MIF_OCTETSTRING, MIF_DISPLAYSTRING, MIF_DATE};
    return kTypes[value.index()];
}

/// An attribute's id with its value: an element of a row's keys or values.
struct Datum {
    DmiId id = 0; ///< the attribute
    Value value;  ///< its value
};

/// The date `seconds` from now in UTC, as a MIF_DATE takes it ("20270103120000.000000+000").
inline std::string DateFromNow(long seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

namespace detail {

inline std::string_view Text(const DmiString *s) {
    return s && s->body ? std::string_view(s->body, s->size) : std::string_view();
}

// A value of a reply; a type outside the eight is the provider's fault, told as a status.
inline Value ValueOf(const DmiDataUnion &u) {
    switch (u.type) {
    case MIF_COUNTER: return Counter{u.value.counter};
    case MIF_COUNTER64: return Counter64{u.value.counter64};
    case MIF_GAUGE: return Gauge{u.value.gauge};
    case MIF_INTEGER: return u.value.integer;
    case MIF_INTEGER64: return u.value.integer64;
    case MIF_OCTETSTRING: return OctetString{Text(u.value.octetString)};
    case MIF_DISPLAYSTRING: return Text(u.value.displayString);
    case MIF_DATE:
        return Date{u.value.date ? std::string_view(reinterpret_cast<const char *>(u.value.date), 25) : ""};
    default: throw Error("a value of data type " + std::to_string(u.type) + " in the reply", DMIERR_ILL_FORMED_COMMAND);
    }
}

inline Datum DatumOf(const DmiAttributeData &d) { return {d.id, ValueOf(d.data)}; }

inline DmiString StringOf(std::string_view text) {
    return {static_cast<DmiUnsigned>(text.size()), const_cast<char *>(text.data())};
}

// The C records of a request, pointing at the caller's strings; lives for the call.
class Values {
public:
    Values() = default;
    explicit Values(const std::vector<Datum> &data) {
        for (const Datum &d : data) Add(d);
    }
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;

    void Add(const Datum &d) {
        DmiAttributeData c{d.id, {TypeOf(d.value), {}}};
        std::visit([&](const auto &v) { Set(c.data, v); }, d.value);
        list_.push_back(c);
        record_ = {static_cast<DmiUnsigned>(list_.size()), list_.data()};
    }
    // Null for none: the provider reads a null list as "no keys".
    DmiAttributeValues *get() { return list_.empty() ? nullptr : &record_; }
    DmiDataUnion *front() { return &list_.front().data; }

private:
    void Set(DmiDataUnion &u, Counter v) { u.value.counter = v.value; }
    void Set(DmiDataUnion &u, Counter64 v) { u.value.counter64 = v.value; }
    void Set(DmiDataUnion &u, Gauge v) { u.value.gauge = v.value; }
    void Set(DmiDataUnion &u, DmiInteger v) { u.value.integer = v; }
    void Set(DmiDataUnion &u, DmiInteger64 v) { u.value.integer64 = v; }
    void Set(DmiDataUnion &u, OctetString v) { u.value.octetString = &strings_.emplace_back(StringOf(v.bytes)); }
    void Set(DmiDataUnion &u, std::string_view v) { u.value.displayString = &strings_.emplace_back(StringOf(v)); }
    void Set(DmiDataUnion &u, Date v) {
        DmiTimestamp &stamp = dates_.emplace_back();
        std::memset(&stamp, ' ', sizeof stamp);
        std::memcpy(&stamp, v.text.data(), std::min(v.text.size(), sizeof stamp));
        u.value.date = &stamp;
    }

    std::vector<DmiAttributeData> list_;
    std::deque<DmiString> strings_;
    std::deque<DmiTimestamp> dates_;
    DmiAttributeValues record_{0, nullptr};
};

} // namespace detail
} // namespace dmi
