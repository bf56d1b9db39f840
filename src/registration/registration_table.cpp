#include "registration/registration_table.h"

namespace dmi::registration {
namespace {
platform::BwList *table = nullptr;
}

platform::BwList *RegistrationTable() noexcept { return table; }

DmiErrorStatus CreateRegistrationTable() noexcept {
    table = platform::BwListCreate();
    return table ? 0 : DMIERR_OUT_OF_MEMORY;
}

DmiErrorStatus DestroyRegistrationTable() noexcept {
    if (!table) return 0;
    while (void *node = platform::BwListFirst(table, nullptr)) platform::BwListRemove(node, table);
    platform::BwListDestroy(table);
    table = nullptr;
    return 0;
}

} // namespace dmi::registration
