// The library's copy of the application's callback table and the manager routines that
// hand each indication to its callback. A routine reads its slot and calls the callback
// with no lock held; it is counted from before the read until the callback returns, so a
// stop can wait for the callbacks of pointers read before it cleared the table.
#pragma once

#include "dmi/dmi.h"
#include "wire/indication_server.h"

namespace dmi::indications {

// The manager routines the indication stubs call.
wire::indication::IndicationManager &TheIndicationManager() noexcept;

// Both under the exclusive library lock.
void InstallCallbacks(const DmiIndicationCallbacks &callbacks) noexcept;
void ClearCallbacks() noexcept;

// Returns once no routine that may have read a callback is running; called after
// ClearCallbacks with no lock held.
void WaitForRunningCallbacks() noexcept;

// True on a thread that is inside one of the application's callbacks.
bool InsideCallback() noexcept;

} // namespace dmi::indications
