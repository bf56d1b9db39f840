#include "values.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace dmi::cli {
namespace {

// from_chars takes no leading space or plus sign and reports a number out of range for T. It stops
// at the first character it cannot use, so the end is compared too: "12x" yields 12 but leaves the
// x and is refused. Empty text is refused as well.
template <class T>
T ParseNumber(std::string_view text, const char *what) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument("'" + std::string(text) + "' is not " + what);
    return value;
}

// Plain ASCII from space to tilde. Empty input passes, so FormatValue shows an empty octet string
// as nothing rather than as a bare 0x.
bool Printable(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

std::string Hex(std::string_view bytes) {
    std::string out = "0x";
    char two[3];
    // Read as unsigned char, or a byte above 0x7f could be sign-extended and print as more than
    // two digits. The bytes 00 and ff give 0x00ff.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string DateText(const DmiTimestamp *date) {
    if (!date) return "";
    // Takes the 25 characters of the date itself and leaves out the rest of the struct, which
    // TimestampFromNow fills with zero bytes.
    std::string text(reinterpret_cast<const char *>(date), 25);
    return text;
}

} // namespace

std::string Text(const DmiString *string) {
    if (!string || !string->body) return "";
    std::size_t n = string->size;
    // The search is bounded by size because the body need not be terminated. The first NUL ends
    // the text: a body of A, B, NUL, C with size 4 gives AB.
    const void *nul = std::memchr(string->body, '\0', n);
    if (nul) n = static_cast<const char *>(nul) - string->body;
    return std::string(string->body, n);
}

const char *DataTypeName(DmiDataType type) {
    switch (type) {
    case MIF_COUNTER: return "counter";
    case MIF_COUNTER64: return "counter64";
    case MIF_GAUGE: return "gauge";
    case MIF_INTEGER: return "integer";
    case MIF_INTEGER64: return "integer64";
    case MIF_OCTETSTRING: return "octetstring";
    case MIF_DISPLAYSTRING: return "string";
    case MIF_DATE: return "date";
    default: return "unknown";
    }
}

const char *AccessName(DmiAccessMode access) {
    switch (access) {
    case MIF_READ_ONLY: return "read-only";
    case MIF_READ_WRITE: return "read-write";
    case MIF_WRITE_ONLY: return "write-only";
    case MIF_UNSUPPORTED: return "unsupported";
    default: return "unknown";
    }
}

const char *StorageName(DmiStorageType storage) {
    switch (storage) {
    case MIF_COMMON: return "common";
    case MIF_SPECIFIC: return "specific";
    default: return "unknown";
    }
}

std::string FormatValue(const DmiDataUnion &value) {
    switch (value.type) {
    case MIF_COUNTER: return std::to_string(value.value.counter);
    case MIF_COUNTER64: return std::to_string(value.value.counter64);
    case MIF_GAUGE: return std::to_string(value.value.gauge);
    case MIF_INTEGER: return std::to_string(value.value.integer);
    case MIF_INTEGER64: return std::to_string(value.value.integer64);
    case MIF_DISPLAYSTRING: return Text(value.value.displayString);
    case MIF_OCTETSTRING: {
        const DmiString *s = value.value.octetString;
        std::string_view bytes = s && s->body ? std::string_view(s->body, s->size) : "";
        return Printable(bytes) ? std::string(bytes) : Hex(bytes);
    }
    case MIF_DATE: return DateText(value.value.date);
    default: return "?";
    }
}

nlohmann::json ValueJson(const DmiDataUnion &value) {
    nlohmann::json out = {{"type", DataTypeName(value.type)}};
    switch (value.type) {
    case MIF_COUNTER: out["value"] = value.value.counter; break;
    case MIF_COUNTER64: out["value"] = value.value.counter64; break;
    case MIF_GAUGE: out["value"] = value.value.gauge; break;
    case MIF_INTEGER: out["value"] = value.value.integer; break;
    case MIF_INTEGER64: out["value"] = value.value.integer64; break;
    case MIF_OCTETSTRING: {
        const DmiString *s = value.value.octetString;
        // Hex whatever the bytes are, unlike FormatValue, so a JSON reader need not tell text from
        // hex: the bytes of AB give 0x4142 here and AB there.
        out["value"] = Hex(s && s->body ? std::string_view(s->body, s->size) : "");
        break;
    }
    default: out["value"] = FormatValue(value); break;
    }
    return out;
}

nlohmann::json NamedValue(DmiId id, const std::string &name, const DmiDataUnion &value) {
    nlohmann::json out = ValueJson(value);
    out["id"] = id;
    out["name"] = name;
    return out;
}

// For strings and dates the union ends up pointing at this object's own members, which is why a
// Value cannot be copied.
Value::Value(DmiDataType type, std::string_view text) {
    union_.type = type;
    switch (type) {
    case MIF_COUNTER: union_.value.counter = ParseNumber<DmiCounter>(text, "a counter"); break;
    case MIF_COUNTER64:
        union_.value.counter64 = ParseNumber<DmiCounter64>(text, "a 64-bit counter");
        break;
    case MIF_GAUGE: union_.value.gauge = ParseNumber<DmiGauge>(text, "a gauge"); break;
    case MIF_INTEGER: union_.value.integer = ParseNumber<DmiInteger>(text, "an integer"); break;
    case MIF_INTEGER64:
        union_.value.integer64 = ParseNumber<DmiInteger64>(text, "a 64-bit integer");
        break;
    case MIF_OCTETSTRING:
    case MIF_DISPLAYSTRING:
        // Copied before string_ is set, since string_ points into bytes_ and not into the caller's
        // view.
        bytes_ = std::string(text);
        string_ = StringOf(bytes_);
        if (type == MIF_OCTETSTRING) union_.value.octetString = &string_;
        else union_.value.displayString = &string_;
        break;
    case MIF_DATE:
        if (text == "now") {
            timestamp_ = TimestampFromNow(0);
        } else {
            // The copy below reads exactly 25 characters, so shorter text must be stopped here.
            if (text.size() != 25)
                throw std::invalid_argument("a date is 25 characters: yyyymmddHHMMSS.uuuuuu+ooo");
            std::memset(&timestamp_, 0, sizeof timestamp_);
            std::memcpy(&timestamp_, text.data(), 25);
        }
        union_.value.date = &timestamp_;
        break;
    default:
        throw std::invalid_argument("attributes of this type cannot be given a value");
    }
}

DmiString StringOf(const std::string &text) {
    return DmiString{static_cast<DmiUnsigned>(text.size()), const_cast<char *>(text.data())};
}

DmiTimestamp TimestampFromNow(long seconds) {
    std::time_t t = std::time(nullptr) + seconds;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    // Fourteen digits, the dot, six digits of microseconds and the four-character offset make the
    // 25 characters copied below. The time is UTC, hence +000.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000+000", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    DmiTimestamp stamp{};
    std::memcpy(&stamp, text, 25);
    return stamp;
}

void AttributeValues::Add(DmiId id, DmiDataType type, std::string_view text) {
    // Each Value has its own allocation, so the pointers inside the union copied into data_ stay
    // good when values_ grows.
    values_.push_back(std::make_unique<Value>(type, text));
    data_.push_back(DmiAttributeData{id, *values_.back()->get()});
}

DmiAttributeValues *AttributeValues::get() {
    // Set anew at each call because Add can move data_; call this after the last Add.
    record_.size = static_cast<DmiUnsigned>(data_.size());
    record_.list = data_.empty() ? nullptr : data_.data();
    return &record_;
}

std::unique_ptr<AttributeValues> KeysOf(const DmiRowData &row) {
    auto keys = std::make_unique<AttributeValues>();
    for (DmiUnsigned i = 0; row.keyList && row.keyList->list && i < row.keyList->size; ++i) {
        const DmiAttributeData &d = row.keyList->list[i];
        std::string text = d.data.type == MIF_OCTETSTRING && d.data.value.octetString
                               ? std::string(d.data.value.octetString->body, d.data.value.octetString->size)
                               : FormatValue(d.data);
        keys->Add(d.id, d.data.type, text);
    }
    return keys;
}

} // namespace dmi::cli
