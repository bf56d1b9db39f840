#include "registration/registration.h"

#include "frame/export.h"
#include "frame/library_lock.h"
#include "frame/status_translation.h"
#include "registration/node_address.h"
#include "registration/registration_table.h"
#include "wire/management_client.h"

namespace dmi::registration {

DmiErrorStatus CopyTarget(DmiHandle handle, ProviderTarget &target) noexcept {
    frame::SharedHold hold;
    DmiErrorStatus status = ValidateHandle(handle);
    if (status == 0) {
        const auto *record = static_cast<const DmiRegistration *>(handle);
        target.providerHandle = record->providerHandle;
        target.binding = record->binding->binding;
    }
    return status;
}

} // namespace dmi::registration

using namespace dmi;

// A null `handle` is refused before anything is sent: a registration opened at the
// provider could not be handed to anybody and would stay open there.
DMI_EXPORT DmiErrorStatus DMI_API DmiRemoteRegister(DmiHandle *handle, DmiNodeAddress *nodeAddress) {
    if (!nodeAddress || !handle) return DMIERR_RPC_INVALID_ARGUMENT;

    registration::OwnedBinding binding;
    DmiErrorStatus status = registration::BindingFromNodeAddress(binding.out(), nodeAddress);
    if (status != 0) return frame::RewriteUnreachable(status);

    std::uint32_t providerHandle = 0;
    status = frame::GuardedProviderCall(
        [&] { return wire::management::DmiRegister(binding->binding, &providerHandle); });
    if (status != 0) return frame::RewriteUnreachable(status);

    registration::DmiRegistration *record;
    {
        frame::ExclusiveHold hold;
        record = registration::AddRegistration(providerHandle, binding, &status);
    }
    if (record) {
        *handle = record;
        return frame::RewriteUnreachable(status);
    }
    frame::GuardedProviderCall(
        [&] { return wire::management::DmiUnregister(binding->binding, providerHandle); });
    return frame::RewriteUnreachable(status);
}

DMI_EXPORT DmiErrorStatus DMI_API DmiUnregister(DmiHandle handle) {
    registration::ProviderTarget target;
    if (registration::CopyTarget(handle, target) != 0) return DMIERR_ILLEGAL_HANDLE;

    DmiErrorStatus status = frame::RewriteUnreachable(frame::GuardedProviderCall([&] {
        return wire::management::DmiUnregister(target.binding, target.providerHandle);
    }));
    if (status != 0) return status;

    frame::ExclusiveHold hold;
    if (registration::ValidateHandle(handle) == 0) {
        registration::RemoveRegistration(static_cast<registration::DmiRegistration *>(handle));
    }
    return DMIERR_NO_ERROR;
}
