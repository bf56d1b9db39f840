// MIF text of what the database holds, read back by ParseMif to the same content: the
// store keeps components this way.
#pragma once

#include <string>

#include "provider/model.h"

namespace dmi::provider {

// The whole component, in the language it was installed in.
std::string WriteComponentMif(const Component &component);
// Its stored groups (Group::stored, never live ones) as a group file, with its paths.
std::string WriteStoredGroupsMif(const Component &component);

} // namespace dmi::provider
