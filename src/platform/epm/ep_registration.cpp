/*
 * Turns the caller's binding and UUID vectors into plain lists of endpoints and objects, and
 * passes them with the interface id to KeepEndpoints or ForgetEndpoints. Registering and
 * unregistering both go through collect, so the same vectors describe the same endpoints and
 * objects each time.
 */
#include "platform/epm/ep_registration.h"

#include <cstring>
#include <vector>

namespace dmi::rpc {

namespace {

// On an error the output lists may already be partly filled, so callers use them only after
// RPC_S_OK. A count of zero passes, even with no handles behind it.
RPC_STATUS collect(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector,
                   std::vector<epm::ServerEndpoint> &endpoints, std::vector<Uuid> &objects) {
    if (!ifSpec || !bindingVector || (bindingVector->Count && !bindingVector->BindingH)) return ERROR_INVALID_PARAMETER;
    for (std::uint32_t i = 0; i < bindingVector->Count; ++i) {
        RPC_BINDING_HANDLE h = bindingVector->BindingH[i];
        if (!h || !h->binding) return RPC_S_INVALID_BINDING;
        const BindingAddress &a = h->binding->address();
        // A binding must have its endpoint before it is registered, since the endpoint is what
        // clients look up.
        if (a.endpoint.empty()) return RPC_S_INVALID_BINDING;
        endpoints.push_back({a.protseq, a.host, a.endpoint});
    }
    if (uuidVector) {
        for (std::uint32_t i = 0; i < uuidVector->Count; ++i) {
            if (!uuidVector->Uuid[i]) return ERROR_INVALID_PARAMETER;
            objects.push_back(*uuidVector->Uuid[i]);
        }
    }
    return RPC_S_OK;
}

} // namespace

RPC_STATUS epm::RegisterBindings(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector,
                                 const unsigned char *annotation, KeepWhen when) noexcept {
    try {
        std::vector<epm::ServerEndpoint> endpoints;
        std::vector<Uuid> objects;
        if (RPC_STATUS s = collect(ifSpec, bindingVector, uuidVector, endpoints, objects); s != RPC_S_OK) return s;
        const char *text = annotation ? reinterpret_cast<const char *>(annotation) : "";
        return epm::KeepEndpoints(ifSpec->id, endpoints, objects, text, false, when);
    } catch (...) {
        // The function is noexcept, so an exception that got out would end the process. Each one
        // is reported as a lack of memory.
        return ERROR_OUTOFMEMORY;
    }
}

RPC_STATUS RpcEpRegisterNoReplaceA(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector,
                                   unsigned char *annotation) noexcept {
    return epm::RegisterBindings(ifSpec, bindingVector, uuidVector, annotation, epm::KeepWhen::Registered);
}

RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE ifSpec, RPC_BINDING_VECTOR *bindingVector, UUID_VECTOR *uuidVector) noexcept {
    try {
        std::vector<epm::ServerEndpoint> endpoints;
        std::vector<Uuid> objects;
        if (RPC_STATUS s = collect(ifSpec, bindingVector, uuidVector, endpoints, objects); s != RPC_S_OK) return s;
        return epm::ForgetEndpoints(ifSpec->id, endpoints, objects);
    } catch (...) {
        return ERROR_OUTOFMEMORY;
    }
}

} // namespace dmi::rpc
