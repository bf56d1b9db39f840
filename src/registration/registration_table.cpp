#include "registration/registration_table.h"

#include <new>
#include <unordered_set>

#include "registration/node_address.h"

namespace dmi::registration {
namespace {
platform::BwList *table = nullptr;
std::unordered_set<const void *> *listed = nullptr;
} // namespace

platform::BwList *RegistrationTable() noexcept { return table; }

DmiErrorStatus CreateRegistrationTable() noexcept {
    table = platform::BwListCreate();
    if (!table) return DMIERR_OUT_OF_MEMORY;
    listed = new (std::nothrow) std::unordered_set<const void *>;
    if (!listed) {
        platform::BwListDestroy(table);
        table = nullptr;
        return DMIERR_OUT_OF_MEMORY;
    }
    return 0;
}

DmiErrorStatus DestroyRegistrationTable() noexcept {
    if (!table) return 0;
    // An application that unloads the library with registrations still open would otherwise
    // leave their connections open in its process.
    while (auto *record = static_cast<DmiRegistration *>(platform::BwListFirst(table, nullptr))) {
        record->~DmiRegistration();
        platform::BwListRemove(record, table);
    }
    platform::BwListDestroy(table);
    table = nullptr;
    delete listed;
    listed = nullptr;
    return 0;
}

DmiRegistration *AddRegistration(std::uint32_t providerHandle, OwnedBinding &binding, DmiErrorStatus *status) noexcept {
    DmiErrorStatus result = DMIERR_NO_REGISTRATION_TABLE;
    DmiRegistration *record = nullptr;
    if (table) {
        void *room = platform::BwListAdd(sizeof(DmiRegistration), table, &result);
        if (room) {
            try {
                listed->insert(static_cast<DmiRegistration *>(room));
                record = new (room) DmiRegistration{providerHandle, std::move(binding)};
            } catch (...) {
                platform::BwListRemove(room, table);
                result = DMIERR_OUT_OF_MEMORY;
            }
        }
    }
    if (status) *status = result;
    return record;
}

void RemoveRegistration(DmiRegistration *record) noexcept {
    if (!record || !table) return;
    listed->erase(record);
    record->~DmiRegistration();
    platform::BwListRemove(record, table);
}

DmiRegistration *FirstRegistration() noexcept {
    return table ? static_cast<DmiRegistration *>(platform::BwListFirst(table, nullptr)) : nullptr;
}

DmiRegistration *NextRegistration(DmiRegistration *record) noexcept {
    if (!record || !table) return nullptr;
    return static_cast<DmiRegistration *>(platform::BwListNext(record, table, nullptr));
}

DmiErrorStatus ValidateHandle(DmiHandle handle) noexcept {
    return table && handle && listed->count(handle) ? 0 : DMIERR_ILLEGAL_HANDLE;
}

} // namespace dmi::registration
