/*
 * Assembles Group records step by step, for built-in components that are declared in code. The
 * constructor sets the identity, each chained call fills or changes one part of the same group_,
 * and Build moves the result out, so a builder serves for one group. Enumerated works on the
 * attribute added last and must therefore follow an Attribute call. The two ComponentIdGroup
 * functions share one attribute list and differ only in where the values come from.
 */
#include "provider/group_builder.h"

namespace dmi::provider {

GroupBuilder::GroupBuilder(DmiId id, std::string name, std::string className) {
    group_.id = id;
    group_.name = std::move(name);
    group_.className = std::move(className);
}

GroupBuilder &GroupBuilder::Keys(std::vector<DmiId> keys) {
    group_.keys = std::move(keys);
    return *this;
}

GroupBuilder &GroupBuilder::Description(std::string description) {
    group_.description = std::move(description);
    return *this;
}

GroupBuilder &GroupBuilder::Attribute(DmiId id, std::string name, DmiDataType type, DmiUnsigned maxSize,
                                      DmiAccessMode access, DmiStorageType storage) {
    // The qualified name is needed because the method Attribute hides the type of the same name in
    // here.
    dmi::provider::Attribute attribute;
    attribute.id = id;
    attribute.name = std::move(name);
    attribute.type = type;
    // A maxSize of 0 picks a size by type: 8 for the two 64-bit types, the size of the date record
    // for MIF_DATE, and 4 for the rest. A string attribute must thus pass its own length, as
    // Manufacturer does with 64.
    attribute.maxSize = maxSize ? maxSize
                                : type == MIF_COUNTER64 || type == MIF_INTEGER64 ? 8
                                : type == MIF_DATE                              ? sizeof(DmiTimestamp)
                                                                                : 4;
    attribute.access = access;
    attribute.storage = storage;
    attribute.initial = Value::Missing(type, ValueState::kUnknown);
    group_.attributes.push_back(std::move(attribute));
    return *this;
}

// Calling this before any Attribute is undefined behaviour, as back() needs a non-empty vector.
GroupBuilder &GroupBuilder::Enumerated(std::vector<EnumItem> items) {
    group_.attributes.back().enumerated = true;
    group_.attributes.back().enumItems = std::move(items);
    return *this;
}

GroupBuilder &GroupBuilder::Live(LiveRows rows) {
    group_.live = std::move(rows);
    group_.stored = false;
    group_.removable = false;
    return *this;
}

GroupBuilder &GroupBuilder::Fixed() {
    group_.stored = false;
    group_.removable = false;
    return *this;
}

GroupBuilder &GroupBuilder::Values(Row row) {
    group_.rows = {std::move(row)};
    return *this;
}

// A group that is not a table must have a row to show, so one is made from the attributes' initial
// values, which are all of state unknown. Rows given through Values are left as they are.
Group GroupBuilder::Build() {
    if (!group_.table() && group_.rows.empty()) {
        Row row;
        for (const auto &attribute : group_.attributes) row.push_back(attribute.initial);
        group_.rows.push_back(std::move(row));
    }
    return std::move(group_);
}

namespace {

// The order of these six attributes is the order in which a row's values must come.
GroupBuilder ComponentIdAttributes() {
    GroupBuilder builder(1, "ComponentID", kComponentIdClass);
    builder
        .Attribute(1, "Manufacturer", MIF_DISPLAYSTRING, 64, MIF_READ_ONLY, MIF_COMMON)
        .Attribute(2, "Product", MIF_DISPLAYSTRING, 64, MIF_READ_ONLY, MIF_COMMON)
        .Attribute(3, "Version", MIF_DISPLAYSTRING, 64)
        .Attribute(4, "Serial Number", MIF_DISPLAYSTRING, 64)
        .Attribute(5, "Installation", MIF_DATE)
        .Attribute(6, "Verify", MIF_INTEGER, 4, MIF_READ_ONLY, MIF_COMMON)
        .Enumerated({{0, "An error occurred; check status code"},
                     {1, "This component does not exist"},
                     {2, "Verification is not supported"},
                     {4, "This component exists, but the functionality is untested"},
                     {5, "This component exists, but the functionality is unknown"},
                     {6, "This component exists, and is not functioning correctly"},
                     {7, "This component exists, and is functioning correctly"}});
    return builder;
}

} // namespace

Group ComponentIdGroup(LiveRows values) { return ComponentIdAttributes().Live(std::move(values)).Build(); }

Group ComponentIdGroup(Row values) { return ComponentIdAttributes().Values(std::move(values)).Fixed().Build(); }

} // namespace dmi::provider
