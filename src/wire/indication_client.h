// Client stubs of the indication interface: how a provider delivers an indication to a
// subscriber's listener. Each takes the listener's binding, then the indication's
// parameters in wire order, and returns the listener's 32-bit result (its callback's).
// Record parameters are sent whole and must not be null: a null one is refused with
// RPC_X_NULL_REF_POINTER before anything is sent. Failures of the call (no listener, a
// fault, a timeout) leave as rpc::RpcException carrying the runtime's status; wrap the call
// in ndr::StatusOf (platform/ndr/refusal.h) to get it as a status instead.
#pragma once

#include <cstdint>

#include "dmi/dmi.h"
#include "platform/rpc/binding.h"

namespace dmi::wire::indication {

using rpc::BindingRef;
using u32 = std::uint32_t;

u32 DmiDeliverEvent(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiString *language,
                    u32 compId, DmiTimestamp *timestamp, DmiMultiRowData *rowData);
u32 DmiComponentAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info);
u32 DmiComponentDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId);
u32 DmiLanguageAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId,
                     DmiString *language);
u32 DmiLanguageDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId,
                       DmiString *language);
u32 DmiGroupAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, DmiGroupInfo *info);
u32 DmiGroupDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId);
u32 DmiSubscriptionNotice(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                          DmiRowData *rowData);

} // namespace dmi::wire::indication
