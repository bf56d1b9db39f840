// Why the provider and this station did not agree on authentication, found out by the
// browser itself after a registration was refused: the settings, this user's own
// credentials, then probes of the provider that authenticate as a call does and run nothing.
#pragma once

#include <optional>
#include <string>

#include "connection_diagnosis.h"
#include "dmi/dmi.h"

namespace dmi::cli {

// The cause for the user when authentication explains `status`; nothing otherwise.
std::optional<std::string> DiagnoseAuthentication(const Connection &connection, DmiErrorStatus status,
                                                  const StepReport &step);

} // namespace dmi::cli
