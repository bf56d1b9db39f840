// Conversions between DMI values and the text a user types or reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dmi/dmi.h"

namespace dmi::cli {

// At most `size` characters, never past them; trailing NULs dropped.
std::string Text(const DmiString *string);

const char *DataTypeName(DmiDataType type);
const char *AccessName(DmiAccessMode access);
const char *StorageName(DmiStorageType storage);

std::string FormatValue(const DmiDataUnion &value);
nlohmann::json ValueJson(const DmiDataUnion &value);
// ValueJson with the attribute's id and name beside the type and value.
nlohmann::json NamedValue(DmiId id, const std::string &name, const DmiDataUnion &value);

// A value typed by the user, in the form the library takes; owns what it points to.
class Value {
public:
    // Throws std::invalid_argument with a message for the user when `text` does not fit.
    Value(DmiDataType type, std::string_view text);
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    DmiDataUnion *get() { return &union_; }

private:
    DmiDataUnion union_{};
    std::string bytes_;
    DmiString string_{};
    DmiTimestamp timestamp_{};
};

// A DmiString over text the caller keeps alive.
DmiString StringOf(const std::string &text);

// The current time in the 28-character DMI date form, offset from now by `seconds`.
DmiTimestamp TimestampFromNow(long seconds);

// id=value pairs typed by the user, as a DmiAttributeValues.
class AttributeValues {
public:
    void Add(DmiId id, DmiDataType type, std::string_view text);
    DmiAttributeValues *get();
    bool empty() const { return values_.empty(); }

private:
    std::vector<std::unique_ptr<Value>> values_;
    std::vector<DmiAttributeData> data_;
    DmiAttributeValues record_{};
};

// The keys of the row that a reply carried, for asking for the row after it (DMI_NEXT).
std::unique_ptr<AttributeValues> KeysOf(const DmiRowData &row);

} // namespace dmi::cli
