/*
 * Finds a group's attribute by id and a component's path by name, with npos or null for no match.
 */
#include "provider/model.h"

#include <algorithm>
#include <string>

namespace dmi::provider {

// Binary search, so attributes must be in ascending id order. With ids 1, 3 and 5, looking for 4
// lands on 5, and the id check returns npos.
std::size_t AttributeIndex(const Group &group, DmiId id) {
    auto found = std::lower_bound(group.attributes.begin(), group.attributes.end(), id,
                                  [](const Attribute &a, DmiId wanted) { return a.id < wanted; });
    if (found == group.attributes.end() || found->id != id) return std::string::npos;
    return static_cast<std::size_t>(found - group.attributes.begin());
}

const Path *FindPath(const Component &component, const std::string &name) {
    for (const Path &path : component.paths) {
        if (path.name == name) return &path;
    }
    return nullptr;
}

} // namespace dmi::provider
