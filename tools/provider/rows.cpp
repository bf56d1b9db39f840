#include "provider/rows.h"

#include <algorithm>

#include "provider/status_codes.h"

namespace dmi::provider {

DmiDataType WireType(const Attribute &attribute) {
    return attribute.enumerated ? MIF_INTEGER : attribute.type;
}

DmiErrorStatus MatchKeyList(const Group &group, const AttributeValueList &keyList, KeyValues *keys) {
    keys->assign(group.keys.size(), Value{});
    if (keyList.size() != group.keys.size()) return status::kIllegalKeys;
    std::vector<bool> seen(group.keys.size(), false);
    for (const auto &[id, value] : keyList) {
        auto at = std::find(group.keys.begin(), group.keys.end(), id);
        if (at == group.keys.end()) return status::kIllegalKeys;
        std::size_t slot = static_cast<std::size_t>(at - group.keys.begin());
        std::size_t index = AttributeIndex(group, id);
        if (seen[slot] || index == std::string::npos) return status::kIllegalKeys;
        if (WireType(group.attributes[index]) != value.type) return status::kIllegalKeys;
        seen[slot] = true;
        (*keys)[slot] = value;
    }
    return status::kOk;
}

GroupRows::GroupRows(const Group &group) : rows_(&group.rows) {
    if (!group.live) return;
    live_ = group.live();
    for (Row &row : live_) row.resize(group.attributes.size());
    if (group.table()) {
        SortRows(group, live_);
    } else if (live_.empty()) {
        live_.push_back(group.rows.empty() ? Row(group.attributes.size()) : group.rows.front());
    }
    rows_ = &live_;
}

DmiErrorStatus CheckValue(const Attribute &attribute, const Value &value) {
    if (value.type != WireType(attribute)) return status::kIllFormedCommand;
    if (!value.known()) return status::kOk;
    if (attribute.enumerated) {
        bool listed = std::any_of(attribute.enumItems.begin(), attribute.enumItems.end(),
                                  [&](const EnumItem &item) { return item.value == value.integer(); });
        if (!listed) return status::kEnumError;
    }
    if ((attribute.type == MIF_OCTETSTRING || attribute.type == MIF_DISPLAYSTRING) &&
        attribute.maxSize > 0 && value.text.size() > attribute.maxSize) {
        return status::kValueExceedsMaxSize;
    }
    return status::kOk;
}

std::string RowIdentity(const KeyValues &keys) {
    std::string identity;
    for (const Value &key : keys) {
        identity += std::to_string(key.type) + ':' + std::to_string(key.number) + ':' +
                    std::to_string(key.text.size()) + ':' + key.text + ';';
    }
    return identity;
}

} // namespace dmi::provider
