// One probe's reading of a provider: the groups a module names, through a registration,
// as series of a registry made for that probe.
//
// Every series has the label `component` (the component's id). A numeric attribute is a gauge
// <prefix>_<attribute>; the string and date attributes of a row are the labels of one
// <prefix>_info series of value 1; the key attributes of a table row are labels of both. The
// prefix is the selection's, else dmi_<group name>. Every component is a dmi_component_info
// series with its name.
#pragma once

#include <prometheus/registry.h>

#include "config.h"
#include "dmi/dmi.h"

namespace dmi::exporter {

// At most this many rows are read from one table in one probe.
constexpr unsigned kMaxRowsPerGroup = 10000;

// Throws cli::DmiFailure naming the call that failed.
void WalkModule(DmiHandle handle, const Module &module, prometheus::Registry &registry);

} // namespace dmi::exporter
