// What a call to a provider takes from a registration: copied under the shared lock, used
// after it is released. The binding copy keeps the connection pool alive even if the
// registration is unregistered meanwhile.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/binding.h"

namespace dmi::registration {

struct ProviderTarget {
    std::uint32_t providerHandle = 0;
    rpc::BindingRef binding;
};

// 0 and the target, or DMIERR_ILLEGAL_HANDLE when the handle is not a live registration.
DmiErrorStatus CopyTarget(DmiHandle handle, ProviderTarget &target) noexcept;

} // namespace dmi::registration
