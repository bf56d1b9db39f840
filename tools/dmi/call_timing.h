// A call to a provider that fails with DMIERR_RPC_OTHER_FAILURE (0x0506) may have timed
// out (the provider may still have carried it out) or failed before its request went out
// (safe to repeat); the library gives both the one status. The browser tells them apart
// by how long the call took against the call timeout in effect.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "dmi/dmi.h"

namespace dmi::cli {

// A call starts now: Session::handle() marks it, as every call takes the handle last
// before it goes out.
void MarkCallStart();

// For a failed call of the function named `call`: what its duration says, when its status
// is 0x0506, it is a call to a provider and one was marked since the last explained; the
// mark is used up either way.
std::optional<std::string> ExplainByDuration(const std::string &call, DmiErrorStatus status);
// The same for a call whose duration was measured by the caller.
std::optional<std::string> ExplainByDuration(DmiErrorStatus status, std::chrono::milliseconds took);

} // namespace dmi::cli
