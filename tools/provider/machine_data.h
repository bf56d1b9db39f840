// Components that describe this machine, read again each time they are read: system and
// board identity, operating system, processors, memory, block devices and network
// interfaces. What the machine does not tell reads as an unsupported value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "provider/model.h"

namespace dmi::provider {

inline constexpr DmiId kSystemComponentId = 2;
inline constexpr DmiId kBoardComponentId = 3;
inline constexpr DmiId kOperatingSystemComponentId = 4;
inline constexpr DmiId kProcessorsComponentId = 5;
inline constexpr DmiId kMemoryComponentId = 6;
inline constexpr DmiId kBlockDevicesComponentId = 7;
inline constexpr DmiId kNetworkComponentId = 8;

// `root` stands for "/": the files read are root/sys/..., root/proc/..., root/etc/os-release,
// root/etc/machine-id.
std::vector<Component> BuildMachineComponents(const std::filesystem::path &root, std::int64_t startTime);

} // namespace dmi::provider
