// Addressing the rows of a group by key values, and checking values against attributes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "provider/model.h"
#include "provider/records.h"

namespace dmi::provider {

// Key values in the order of Group::keys.
using KeyValues = std::vector<Value>;

KeyValues KeysOf(const Group &group, const Row &row);
int CompareKeys(const KeyValues &a, const KeyValues &b);

// A request's key list for `group`: each key attribute exactly once with a value of its
// type, and nothing else (kIllegalKeys). A scalar group takes only an empty list.
DmiErrorStatus MatchKeyList(const Group &group, const AttributeValueList &keyList, KeyValues *keys);

inline constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
std::size_t FindRow(const Group &group, const std::vector<Row> &rows, const KeyValues &keys);
// The first row whose keys come after `keys`.
std::size_t RowAfter(const Group &group, const std::vector<Row> &rows, const KeyValues &keys);
void InsertRow(Group &group, Row row);

// The rows a read sees: the stored ones, or those the machine gives now.
class GroupRows {
public:
    explicit GroupRows(const Group &group);
    const std::vector<Row> &rows() const { return *rows_; }

private:
    std::vector<Row> live_;
    const std::vector<Row> *rows_;
};

// Whether `value` may be stored in `attribute`: type (kIllFormedCommand), enumeration
// (kEnumError), length (kValueExceedsMaxSize).
DmiErrorStatus CheckValue(const Attribute &attribute, const Value &value);
// The data type a value of the attribute carries.
DmiDataType WireType(const Attribute &attribute);

// A text that tells rows of one group apart, for holding reservations.
std::string RowIdentity(const KeyValues &keys);

} // namespace dmi::provider
