// Client stubs of the indication interface, derived from its table (indication_interface.h):
// how a provider delivers an indication to a subscriber's listener. Each takes the
// listener's binding, then the indication's parameters in wire order, and returns the listener's 32-bit result (its callback's).
// Record parameters are sent whole and must not be null: a null one is refused with
// RPC_X_NULL_REF_POINTER before anything is sent. Failures of the call (no listener, a
// fault, a timeout) leave as rpc::RpcException carrying the runtime's status; wrap the call
// in ndr::StatusOf (platform/ndr/refusal.h) to get it as a status instead.
#pragma once

#include "wire/client_stub.h"
#include "wire/indication_interface.h"

namespace dmi::wire::indication {

using rpc::BindingRef;

template <IndicationOp O>
using IndicationStub = ClientStub<IndicationOperation<O>, &kIndicationInterface>;

inline constexpr IndicationStub<I::DeliverEvent> DmiDeliverEvent{};
inline constexpr IndicationStub<I::ComponentAdded> DmiComponentAdded{};
inline constexpr IndicationStub<I::ComponentDeleted> DmiComponentDeleted{};
inline constexpr IndicationStub<I::LanguageAdded> DmiLanguageAdded{};
inline constexpr IndicationStub<I::LanguageDeleted> DmiLanguageDeleted{};
inline constexpr IndicationStub<I::GroupAdded> DmiGroupAdded{};
inline constexpr IndicationStub<I::GroupDeleted> DmiGroupDeleted{};
inline constexpr IndicationStub<I::SubscriptionNotice> DmiSubscriptionNotice{};

} // namespace dmi::wire::indication
