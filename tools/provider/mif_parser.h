// The MIF format, read into a Component. docs/provider.md lists the subset accepted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/limits.h"
#include "provider/model.h"

namespace dmi::provider {

enum class MifKind {
    kComponent, // one Start Component block, with a Language and group 1
    kGroups,    // group definitions: Group, Table, Enum and Path blocks, bare or in a Component block
};

struct MifResult {
    Component component; // for kGroups, the groups and paths found
    std::vector<std::string> errors; // "line N: ..."; empty when the text was accepted
    bool unicode = false; // the text is a Unicode MIF, which is not read
};

MifResult ParseMif(std::string_view text, MifKind kind, const Limits &limits);

} // namespace dmi::provider
