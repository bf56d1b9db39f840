// The process-wide table of live registrations. A DmiHandle is the address of a record in
// it, which stays fixed while the record is listed.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/bellwort.h"

namespace dmi::registration {

struct DmiRegistration {
    std::uint32_t providerHandle;
    void *binding;
};

// Null while there is no table (before attach, after detach).
platform::BwList *RegistrationTable() noexcept;

// Under the exclusive library lock. 0, or DMIERR_OUT_OF_MEMORY when no list can be had.
DmiErrorStatus CreateRegistrationTable() noexcept;
// Removes every record, without a word to its provider, and destroys the table. Always 0.
DmiErrorStatus DestroyRegistrationTable() noexcept;

} // namespace dmi::registration
