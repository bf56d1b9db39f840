// One attribute value as the provider keeps it: a DMI data type, and either a value of
// that type or the reason there is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dmi/dmi.h"

namespace dmi::provider {

enum class ValueState : std::uint8_t {
    kKnown,
    kUnknown,      // the MIF says `unknown`, or the machine would not tell
    kUnsupported,  // the MIF says `unsupported`
    kInstrumented, // `*"path"`: a program would supply it; `text` holds the path name
};

struct Value {
    DmiDataType type = MIF_DATATYPE_0;
    ValueState state = ValueState::kUnknown;
    std::uint64_t number = 0; // counters and gauges; integers in two's complement
    std::string text;         // octet and display strings; dates as their 28 characters

    static Value Signed(std::int64_t number, DmiDataType type = MIF_INTEGER);
    static Value Unsigned(std::uint64_t number, DmiDataType type);
    static Value String(std::string text, DmiDataType type = MIF_DISPLAYSTRING);
    // `timestamp` must have passed NormalizeTimestamp.
    static Value Date(std::string timestamp);
    static Value Missing(DmiDataType type, ValueState state);

    bool known() const { return state == ValueState::kKnown; }
    std::int64_t integer() const { return static_cast<std::int64_t>(number); }
    bool operator==(const Value &other) const = default;
};

bool IsDataType(DmiDataType type);
bool IsStringType(DmiDataType type);
bool IsSignedType(DmiDataType type);

// Order of key values of one type: numbers by value, strings and dates by octets.
int CompareValues(const Value &a, const Value &b);

// The 28-character record of a date text: 25 characters of `yyyymmddHHMMSS.uuuuuu+ooo`,
// each field all digits or all `*`, then up to 3 padding characters (NUL or blank), which
// come back as NULs. Null when the text is not a date.
std::optional<std::string> NormalizeTimestamp(std::string_view text);
// The date record of a moment, with the local offset from UTC.
std::string TimestampOf(std::int64_t unixSeconds);

} // namespace dmi::provider
