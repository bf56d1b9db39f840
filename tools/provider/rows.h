// Addressing the rows of a group by key values, and checking values against attributes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "provider/model.h"
#include "provider/records.h"
#include "provider/row_order.h"

namespace dmi::provider {

// A request's key list for `group`: each key attribute exactly once with a value of its
// type, and nothing else (kIllegalKeys). A scalar group takes only an empty list.
DmiErrorStatus MatchKeyList(const Group &group, const AttributeValueList &keyList, KeyValues *keys);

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
