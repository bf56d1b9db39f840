// Linked into the shared library only: the loader attaches the library to the process when
// it is loaded and detaches it when it is unloaded.
#include "dmi/dmi.h"

namespace {

__attribute__((constructor)) void AttachOnLoad() {
    CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachOnUnload() {
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

} // namespace
