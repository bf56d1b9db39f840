// The indication interface: what the library's listener serves and a provider calls to
// deliver indications. Every operation answers with the 4-octet result of its receiver.
#pragma once

#include <cstdint>

#include "platform/rpc/uuid.h"

namespace dmi::wire {

// 12f1bec0-5c1c-11cf-9a4b-00aa0034b922 version 2.0
extern const rpc::SyntaxId kIndicationInterface;

enum class IndicationOp : std::uint16_t {
    DeliverEvent = 0,
    ComponentAdded = 1,
    ComponentDeleted = 2,
    LanguageAdded = 3,
    LanguageDeleted = 4,
    GroupAdded = 5,
    GroupDeleted = 6,
    SubscriptionNotice = 7,
};
inline constexpr std::uint16_t kIndicationOperations = 8;

} // namespace dmi::wire
