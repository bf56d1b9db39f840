/*
 * Sends indications to a listener, one function per operation. Each function checks its own
 * records and passes Deliver a lambda that writes the parameters after the common prefix; Deliver
 * checks the sender, writes that prefix, runs the lambda and returns the result of CallOperation.
 * The order of the Put calls is the wire format, so it has to agree with IndicationTable.
 */
#include "wire/indication_client.h"

#include "wire/client_stub.h"
#include "wire/indication_interface.h"

namespace dmi::wire::indication {
namespace {

// Every request starts with the provider's handle and the sender; `rest` puts the
// indication's own parameters. The reply is the result alone.
template <class Rest>
u32 Deliver(const BindingRef &b, IndicationOp op, u32 handle, const DmiNodeAddress *sender, Rest &&rest) {
    // Checked here once for all the operations, and before CallOperation, so a null sender never
    // leaves a half-written request.
    RequireNonNull(sender);
    return CallOperation(
        b, kIndicationInterface, static_cast<std::uint16_t>(op),
        [&](NdrStream &s) {
            PutScalar(s, handle);
            PutRef(s, sender);
            rest(s);
        },
        [](NdrStream &) {});
}

} // namespace

u32 DmiDeliverEvent(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiString *language,
                    u32 compId, DmiTimestamp *timestamp, DmiMultiRowData *rowData) {
    RequireNonNull(language, timestamp, rowData);
    // The lambda holds the parameters by reference, so it may be used only while this call is
    // running.
    return Deliver(b, IndicationOp::DeliverEvent, handle, sender, [&](NdrStream &s) {
        PutRef(s, language);
        PutScalar(s, compId);
        PutRef(s, timestamp);
        PutRef(s, rowData);
    });
}

u32 DmiComponentAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info) {
    RequireNonNull(info);
    // No component id goes ahead of the record here, whereas DmiGroupAdded sends one before its
    // info.
    return Deliver(b, IndicationOp::ComponentAdded, handle, sender, [&](NdrStream &s) { PutRef(s, info); });
}

u32 DmiComponentDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId) {
    return Deliver(b, IndicationOp::ComponentDeleted, handle, sender, [&](NdrStream &s) { PutScalar(s, compId); });
}

u32 DmiLanguageAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, DmiString *language) {
    RequireNonNull(language);
    return Deliver(b, IndicationOp::LanguageAdded, handle, sender, [&](NdrStream &s) {
        PutScalar(s, compId);
        PutRef(s, language);
    });
}

u32 DmiLanguageDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, DmiString *language) {
    RequireNonNull(language);
    // The body matches DmiLanguageAdded exactly; only the operation number, 4 instead of 3, tells
    // the listener which was meant.
    return Deliver(b, IndicationOp::LanguageDeleted, handle, sender, [&](NdrStream &s) {
        PutScalar(s, compId);
        PutRef(s, language);
    });
}

u32 DmiGroupAdded(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, DmiGroupInfo *info) {
    RequireNonNull(info);
    return Deliver(b, IndicationOp::GroupAdded, handle, sender, [&](NdrStream &s) {
        PutScalar(s, compId);
        PutRef(s, info);
    });
}

u32 DmiGroupDeleted(const BindingRef &b, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId) {
    return Deliver(b, IndicationOp::GroupDeleted, handle, sender, [&](NdrStream &s) {
        PutScalar(s, compId);
        PutScalar(s, groupId);
    });
}

u32 DmiSubscriptionNotice(const BindingRef &b, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                          DmiRowData *rowData) {
    RequireNonNull(rowData);
    // The flag precedes the row, and both values of it travel under the same operation number, 7.
    return Deliver(b, IndicationOp::SubscriptionNotice, handle, sender, [&](NdrStream &s) {
        PutScalar(s, expired);
        PutRef(s, rowData);
    });
}

} // namespace dmi::wire::indication
