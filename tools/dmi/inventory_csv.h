// An inventory as CSV: a line for each value, with its node, component, group, row and
// attribute; a node, component or group that failed is a line with its error and nothing
// below it, a node without components a line with its name alone.
#pragma once

#include <iosfwd>

#include <nlohmann/json.hpp>

namespace dmi::cli {

void PrintInventoryCsvHeader(std::ostream &out);
// One node's record, as dmi inventory makes it in JSON.
void PrintInventoryCsv(const nlohmann::json &record, std::ostream &out);

} // namespace dmi::cli
