// The frame of every MI function: find the registration under the shared lock, copy what
// the call needs, call the provider with no lock held, and turn every failure into a DMI
// error code.
#pragma once

#include "frame/status_translation.h"
#include "registration/registration.h"
#include "wire/management_client.h"

namespace dmi::mi {

// `stub(binding, providerHandle)` makes the one provider call.
template <class Stub>
DmiErrorStatus CallProvider(DmiHandle handle, Stub &&stub) noexcept {
    registration::ProviderTarget target;
    if (registration::CopyTarget(handle, target) != 0) return DMIERR_ILLEGAL_HANDLE;
    return frame::RewriteUnreachable(frame::GuardedProviderCall(
        [&] { return stub(target.binding, target.providerHandle); }));
}

// The call of operation O for the registration `handle`: its stub gets the provider's
// handle, then `arguments` as the caller gave them.
template <wire::ManagementOp O, class... A>
DmiErrorStatus Forward(DmiHandle handle, A... arguments) noexcept {
    return CallProvider(handle, [&](const rpc::BindingRef &binding, std::uint32_t providerHandle) {
        return wire::management::ManagementStub<O>{}(binding, providerHandle, arguments...);
    });
}

} // namespace dmi::mi
