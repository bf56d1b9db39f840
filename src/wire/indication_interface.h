// The indication interface: what the library's listener serves and a provider calls to
// deliver indications. Every operation answers with the 4-octet result of its receiver.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/uuid.h"
#include "platform/ndr/operation_table.h"

namespace dmi::wire {

// The table is written in the generic engine's vocabulary.
using namespace dmi::ndr;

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

namespace indication {

using u32 = std::uint32_t;

// Every indication starts with the subscriber's handle and the sender.
template <class... More>
using IndicationRequest = Request<In<"handle", u32>, InRef<"sender", DmiNodeAddress>, More...>;

using I = IndicationOp;
using IndicationTable = OperationTable<
    Operation<I::DeliverEvent, "DmiDeliverEvent",
              IndicationRequest<InRef<"language", DmiString>, In<"compId", u32>, InRef<"timestamp", DmiTimestamp>,
                                InRef<"rowData", DmiMultiRowData>>,
              Reply<>>,
    Operation<I::ComponentAdded, "DmiComponentAdded", IndicationRequest<InRef<"info", DmiComponentInfo>>, Reply<>>,
    Operation<I::ComponentDeleted, "DmiComponentDeleted", IndicationRequest<In<"compId", u32>>, Reply<>>,
    Operation<I::LanguageAdded, "DmiLanguageAdded",
              IndicationRequest<In<"compId", u32>, InRef<"language", DmiString>>, Reply<>>,
    Operation<I::LanguageDeleted, "DmiLanguageDeleted",
              IndicationRequest<In<"compId", u32>, InRef<"language", DmiString>>, Reply<>>,
    Operation<I::GroupAdded, "DmiGroupAdded", IndicationRequest<In<"compId", u32>, InRef<"info", DmiGroupInfo>>,
              Reply<>>,
    Operation<I::GroupDeleted, "DmiGroupDeleted", IndicationRequest<In<"compId", u32>, In<"groupId", u32>>,
              Reply<>>,
    Operation<I::SubscriptionNotice, "DmiSubscriptionNotice",
              IndicationRequest<In<"expired", DmiBoolean>, InRef<"rowData", DmiRowData>>, Reply<>>>;
static_assert(IndicationTable::size == kIndicationOperations);

template <IndicationOp O>
using IndicationOperation = IndicationTable::At<static_cast<std::uint16_t>(O)>;

} // namespace indication

} // namespace dmi::wire
