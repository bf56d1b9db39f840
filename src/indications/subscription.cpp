// The address under which the listener is reached on a transport, and the transports of
// the runtime.
#include <strings.h>

#include <string>
#include <string_view>

#include "frame/export.h"
#include "frame/library_lock.h"
#include "frame/status_translation.h"
#include "indications/listener.h"
#include "indications/runtime_steps.h"
#include "platform/bellwort.h"
#include "registration/node_address.h"

namespace dmi::indications {
namespace {

using platform::BwNodeAddressFree;

bool SameTransport(const DmiString *transport, std::string_view name) {
    if (!registration::IsPresent(transport)) return false;
    const std::string_view ours = registration::TextOf(transport);
    return ours.size() == name.size() && ::strncasecmp(ours.data(), name.data(), name.size()) == 0;
}

// The first of the listener's bindings on the transport; 0x0502 when there is none.
DmiErrorStatus FindListenerAddress(const rpc::RPC_BINDING_VECTOR &bindings, std::string_view name,
                                   DmiNodeAddress **found, DmiMemDsc dsc) noexcept {
    *found = nullptr;
    for (std::uint32_t i = 0; i < bindings.Count; ++i) {
        DmiNodeAddress *node = nullptr;
        if (DmiErrorStatus status = registration::NodeAddressFromBinding(bindings.BindingH[i], &node, dsc)) return status;
        if (SameTransport(node->transport, name)) {
            *found = node;
            return 0;
        }
        BwNodeAddressFree(node, dsc);
    }
    return DMIERR_RPC_TRANSPORT_UNSUPPORTED;
}

DmiErrorStatus ListProtocolSequences(DmiStringList **out, DmiMemDsc dsc) noexcept {
    rpc::RPC_PROTSEQ_VECTORA *names = nullptr;
    DmiErrorStatus status = frame::MapRpcStatus(Runtime().networkInqProtseqs(&names));
    DmiStringList *list = nullptr;
    if (status == 0) list = platform::BwStringListNew(names->Count, dsc, &status);
    for (std::uint32_t i = 0; status == 0 && i < names->Count; ++i)
        list->list[i] = platform::BwStringNew(reinterpret_cast<const char *>(names->Protseq[i]), dsc, &status);
    if (status == 0)
        *out = list;
    else if (list)
        platform::BwStringListFree(list, dsc);
    if (names) Runtime().protseqVectorFree(&names);
    return status;
}

} // namespace
} // namespace dmi::indications

using namespace dmi;
using namespace dmi::indications;

// The transport name is read as at most `size` characters: a body without a terminator is
// never read past its end.
DMI_EXPORT DmiErrorStatus DMI_API DmiGetSubscriptionAddress(DmiUnsigned, DmiString *transport,
                                                            DmiString **address) {
    const DmiMemDsc temporary = platform::BwMemDescriptor(nullptr);
    if (!transport || !transport->body) return DMIERR_RPC_TRANSPORT_UNSUPPORTED;
    if (!address) return DMIERR_RPC_INVALID_ARGUMENT;
    const std::string name(registration::TextOf(transport));
    DmiNodeAddress *found = nullptr;
    DmiErrorStatus status;
    {
        frame::SharedHold hold;
        const rpc::RPC_BINDING_VECTOR *bindings = ListenerBindings().load();
        status = bindings ? FindListenerAddress(*bindings, name, &found, temporary) : DMIERR_RPC_SERVER_UNREACHABLE;
    }
    if (status == 0) {
        *address = platform::BwStringNew(found->address->body, nullptr, &status);
        BwNodeAddressFree(found, temporary);
    }
    return status;
}

DMI_EXPORT DmiErrorStatus DMI_API DmiListTransportTypes(DmiUnsigned, DmiStringList **transportTypes) {
    if (!transportTypes) return DMIERR_RPC_INVALID_ARGUMENT;
    frame::SharedHold hold;
    return ListProtocolSequences(transportTypes, nullptr);
}
