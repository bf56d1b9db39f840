// Attach and detach of the library to a process. The loader runs them when the shared
// library is loaded and unloaded; an application may call the entry point itself as well.
#pragma once

#include <cstdint>

namespace dmi::entry {

// The language runtime's own attach and detach work. There is none on this platform; the
// seam lets tests make it refuse. Returns non-zero for success.
using RuntimeRoutine = std::int32_t (*)(void *instance, std::uint32_t reason, void *reserved);
void SetRuntimeRoutine(RuntimeRoutine routine) noexcept; // null restores the default

// How many process attaches are in force (the loader's and the application's own).
int ProcessAttachCount() noexcept;

} // namespace dmi::entry
