// Component 1: the provider itself, with the subscription and filter tables through which
// management applications ask for indications.
#pragma once

#include <cstdint>

#include "provider/model.h"

namespace dmi::provider {

inline constexpr const char *kSubscriptionClass = "DMTF|SP Indication Subscription|1.0";
inline constexpr const char *kFilterClass = "DMTF|SPFilterInformation|1.0";
inline constexpr DmiId kSubscriptionGroupId = 2;
inline constexpr DmiId kFilterGroupId = 3;

Component BuildProviderComponent(std::int64_t startTime);

} // namespace dmi::provider
