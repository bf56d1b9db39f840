// Groups of built-in components, declared in code.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "provider/model.h"

namespace dmi::provider {

class GroupBuilder {
public:
    GroupBuilder(DmiId id, std::string name, std::string className);
    GroupBuilder &Keys(std::vector<DmiId> keys);
    GroupBuilder &Description(std::string description);
    GroupBuilder &Attribute(DmiId id, std::string name, DmiDataType type, DmiUnsigned maxSize = 0,
                            DmiAccessMode access = MIF_READ_ONLY, DmiStorageType storage = MIF_SPECIFIC);
    GroupBuilder &Enumerated(std::vector<EnumItem> items); // of the last attribute
    GroupBuilder &Live(LiveRows rows);
    GroupBuilder &Fixed(); // neither stored nor removable
    // A scalar group's values, in attribute order.
    GroupBuilder &Values(Row row);
    Group Build();

private:
    Group group_;
};

// The ComponentID group; `values` are Manufacturer, Product, Version, Serial Number,
// Installation and Verify: read from the machine at each request, or fixed for the run.
inline constexpr const char *kComponentIdClass = "DMTF|ComponentID|001";
Group ComponentIdGroup(LiveRows values);
Group ComponentIdGroup(Row values);

} // namespace dmi::provider
