/*
 * Makes attribute values, tells their types apart, orders them and produces fixed-length date
 * records. The type decides which member holds a known value's content, `text` for strings and
 * dates and `number` for the rest, so CompareValues asks the type predicates before it reads
 * either. Both date functions return the same NUL-padded layout.
 */
#include "provider/value.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace dmi::provider {

Value Value::Signed(std::int64_t number, DmiDataType type) {
    Value value;
    value.type = type;
    value.state = ValueState::kKnown;
    // -1 is stored as 2^64 - 1, and integer() casts it back.
    value.number = static_cast<std::uint64_t>(number);
    return value;
}

Value Value::Unsigned(std::uint64_t number, DmiDataType type) {
    Value value;
    value.type = type;
    value.state = ValueState::kKnown;
    value.number = number;
    return value;
}

Value Value::String(std::string text, DmiDataType type) {
    Value value;
    value.type = type;
    value.state = ValueState::kKnown;
    value.text = std::move(text);
    return value;
}

Value Value::Date(std::string timestamp) {
    return String(std::move(timestamp), MIF_DATE);
}

Value Value::Missing(DmiDataType type, ValueState state) {
    Value value;
    value.type = type;
    value.state = state;
    return value;
}

bool IsDataType(DmiDataType type) {
    switch (type) {
    case MIF_COUNTER:
    case MIF_COUNTER64:
    case MIF_GAUGE:
    case MIF_INTEGER:
    case MIF_INTEGER64:
    case MIF_OCTETSTRING:
    case MIF_DISPLAYSTRING:
    case MIF_DATE:
        return true;
    default:
        return false;
    }
}

bool IsStringType(DmiDataType type) {
    return type == MIF_OCTETSTRING || type == MIF_DISPLAYSTRING || type == MIF_DATE;
}

bool IsSignedType(DmiDataType type) {
    return type == MIF_INTEGER || type == MIF_INTEGER64;
}

int CompareValues(const Value &a, const Value &b) {
    // State comes first, in enum order, so known values sort ahead of those without one.
    if (a.state != b.state) return a.state < b.state ? -1 : 1;
    if (IsStringType(a.type)) return a.text.compare(b.text) < 0 ? -1 : (a.text == b.text ? 0 : 1);
    // Compared as unsigned numbers, -1 would sort after 1. The type is taken from `a` alone, so
    // both values must share it.
    if (IsSignedType(a.type)) {
        return a.integer() < b.integer() ? -1 : (a.integer() == b.integer() ? 0 : 1);
    }
    return a.number < b.number ? -1 : (a.number == b.number ? 0 : 1);
}

namespace {

bool FieldOk(std::string_view field) {
    bool digits = true;
    bool stars = true;
    for (char c : field) {
        digits = digits && c >= '0' && c <= '9';
        stars = stars && c == '*';
    }
    // A mix such as `2*` clears both flags and is refused.
    return digits || stars;
}

} // namespace

std::optional<std::string> NormalizeTimestamp(std::string_view text) {
    // This has to come first: the fixed positions read below, up to 24, rely on it.
    if (text.size() < 25 || text.size() > sizeof(DmiTimestamp)) return std::nullopt;
    // Each field may be unknown on its own, so each is checked at its own width.
    const std::size_t widths[] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (std::size_t width : widths) {
        if (!FieldOk(text.substr(at, width))) return std::nullopt;
        at += width;
    }
    if (text[14] != '.' && text[14] != '*') return std::nullopt;
    if (!FieldOk(text.substr(15, 6))) return std::nullopt;
    if (text[21] != '+' && text[21] != '-' && text[21] != '*') return std::nullopt;
    if (!FieldOk(text.substr(22, 3))) return std::nullopt;
    for (char c : text.substr(25)) {
        if (c != '\0' && c != ' ') return std::nullopt;
    }
    std::string record(text.substr(0, 25));
    record.resize(sizeof(DmiTimestamp), '\0');
    return record;
}

std::string TimestampOf(std::int64_t unixSeconds) {
    std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Seconds become minutes, held to three digits so that the text keeps its 25 characters: 14
    // for date and time, 7 for the fraction, 4 for the offset. Five hours west of UTC is -18000 /
    // 60 = -300.
    long offset = std::clamp<long>(local.tm_gmtoff / 60, -999, 999);
    char text[64];
    // The sign is printed apart from the magnitude, because `%03ld` counts a minus in its width:
    // -60 would come out as `-60` instead of `-060`.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', offset < 0 ? -offset : offset);
    std::string record(text, 25);
    record.resize(sizeof(DmiTimestamp), '\0');
    return record;
}

} // namespace dmi::provider
