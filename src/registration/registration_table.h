// The process-wide table of live registrations. A DmiHandle is the address of a record in
// it, which stays fixed while the record is listed. Beside the list, a set of the listed
// addresses makes the handle test cost the same with one registration or a hundred
// thousand.
//
// Created, destroyed, added to and removed from under the exclusive library lock; walked
// and tested under either.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/bellwort.h"
#include "platform/rpc/api.h"
#include "registration/node_address.h"

namespace dmi::registration {

struct DmiRegistration {
    std::uint32_t providerHandle;
    OwnedBinding binding;
};

// Null while there is no table (before attach, after detach).
platform::BwList *RegistrationTable() noexcept;

// 0, or DMIERR_OUT_OF_MEMORY when no list can be had.
DmiErrorStatus CreateRegistrationTable() noexcept;
// Removes every record without a word to its provider, releases the bindings they hold,
// and destroys the table. Always 0.
DmiErrorStatus DestroyRegistrationTable() noexcept;

// The new record, or null with *status set: DMIERR_NO_REGISTRATION_TABLE without a table,
// else the utility library's status.
// The record takes the binding; on a failure it stays with the caller.
DmiRegistration *AddRegistration(std::uint32_t providerHandle, OwnedBinding &binding, DmiErrorStatus *status) noexcept;
// Unlinks and frees the record and its binding. Null, or no table, does nothing.
void RemoveRegistration(DmiRegistration *record) noexcept;
DmiRegistration *FirstRegistration() noexcept;
DmiRegistration *NextRegistration(DmiRegistration *record) noexcept;
// 0 when `handle` is the address of a listed record, else DMIERR_ILLEGAL_HANDLE.
DmiErrorStatus ValidateHandle(DmiHandle handle) noexcept;

} // namespace dmi::registration
