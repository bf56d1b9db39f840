#include "platform/rpc/api.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rpc/process_security.h"
#include "platform/rpc/server.h"
#include "platform/rpc/string_binding.h"

namespace dmi::rpc {
namespace {

std::string Text(const unsigned char *s) { return s ? reinterpret_cast<const char *>(s) : ""; }

// A malloc'd copy, freed by RpcStringFreeA.
unsigned char *Copy(const std::string &s) {
    auto *out = static_cast<unsigned char *>(std::malloc(s.size() + 1));
    if (!out) throw std::bad_alloc();
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

template <typename F>
RPC_STATUS Guard(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ERROR_OUTOFMEMORY;
    } catch (const RpcException &e) {
        return e.status();
    } catch (...) {
        return RPC_S_INTERNAL_ERROR;
    }
}

RpcStatus CheckProtseq(const std::string &name, Protseq &out) {
    if (auto p = ProtseqFromName(name)) {
        out = *p;
        return RPC_S_OK;
    }
    bool wellFormed = name.starts_with("ncacn_") || name.starts_with("ncadg_") || name.starts_with("ncalrpc");
    return wellFormed ? RPC_S_PROTSEQ_NOT_SUPPORTED : RPC_S_INVALID_RPC_PROTSEQ;
}

} // namespace

RPC_STATUS RpcStringBindingComposeA(const unsigned char *objUuid, const unsigned char *protseq,
                                    const unsigned char *networkAddr, const unsigned char *endpoint,
                                    const unsigned char *options, unsigned char **stringBinding) noexcept {
    return Guard([&] {
        if (!stringBinding) return ERROR_INVALID_PARAMETER;
        *stringBinding = nullptr;
        StringBindingParts p{Text(objUuid), Text(protseq), Text(networkAddr), Text(endpoint), Text(options)};
        if (!p.objectUuid.empty() && !ParseUuid(p.objectUuid)) return RPC_S_INVALID_STRING_UUID;
        *stringBinding = Copy(ComposeStringBinding(p));
        return RPC_S_OK;
    });
}

RPC_STATUS RpcStringBindingParseA(const unsigned char *stringBinding, unsigned char **objUuid,
                                  unsigned char **protseq, unsigned char **networkAddr, unsigned char **endpoint,
                                  unsigned char **networkOptions) noexcept {
    unsigned char **outs[] = {objUuid, protseq, networkAddr, endpoint, networkOptions};
    for (auto *o : outs)
        if (o) *o = nullptr;
    RPC_STATUS s = Guard([&] {
        if (!stringBinding) return RPC_S_INVALID_STRING_BINDING;
        StringBindingParts p;
        if (RpcStatus st = ParseStringBinding(Text(stringBinding), p); st != RPC_S_OK) return st;
        const std::string *parts[] = {&p.objectUuid, &p.protseq, &p.networkAddress, &p.endpoint, &p.options};
        for (int i = 0; i < 5; ++i)
            if (outs[i]) *outs[i] = Copy(*parts[i]);
        return RPC_S_OK;
    });
    if (s != RPC_S_OK)
        for (auto *o : outs)
            if (o) RpcStringFreeA(o);
    return s;
}

RPC_STATUS RpcStringFreeA(unsigned char **string) noexcept {
    if (!string) return ERROR_INVALID_PARAMETER;
    std::free(*string);
    *string = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingA(const unsigned char *stringBinding, RPC_BINDING_HANDLE *binding) noexcept {
    return Guard([&] {
        if (!binding) return ERROR_INVALID_PARAMETER;
        *binding = nullptr;
        if (!stringBinding) return RPC_S_INVALID_STRING_BINDING;
        StringBindingParts p;
        if (RpcStatus s = ParseStringBinding(Text(stringBinding), p); s != RPC_S_OK) return s;
        BindingAddress a;
        if (RpcStatus s = CheckProtseq(p.protseq, a.protseq); s != RPC_S_OK) return s;
        if (!p.objectUuid.empty() && !ParseUuid(p.objectUuid)) return RPC_S_INVALID_STRING_UUID;
        if (CheckEndpoint(a.protseq, p.endpoint) != RPC_S_OK) return RPC_S_INVALID_ENDPOINT_FORMAT;
        a.objectUuid = std::move(p.objectUuid);
        a.host = std::move(p.networkAddress);
        a.endpoint = std::move(p.endpoint);
        a.options = std::move(p.options);
        const Settings &settings = ThreadSettings();
        if (!settings.authnProblem.empty()) return settings.authnProblemStatus;
        auto security = BindingSecurityFor(a, settings, settings.authn, settings.authnLevel);
        *binding = new BindingHandle{std::make_shared<Binding>(std::move(a), std::move(security))};
        return RPC_S_OK;
    });
}

RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, unsigned char **stringBinding) noexcept {
    return Guard([&] {
        if (!stringBinding) return ERROR_INVALID_PARAMETER;
        *stringBinding = nullptr;
        if (!binding || !binding->binding) return RPC_S_INVALID_BINDING;
        const BindingAddress &a = binding->binding->address();
        StringBindingParts p{a.objectUuid, std::string(ProtseqName(a.protseq)), a.host, a.endpoint, a.options};
        *stringBinding = Copy(ComposeStringBinding(p));
        return RPC_S_OK;
    });
}

RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE *destination) noexcept {
    return Guard([&] {
        if (!destination) return ERROR_INVALID_PARAMETER;
        *destination = nullptr;
        if (!source || !source->binding) return RPC_S_INVALID_BINDING;
        *destination = new BindingHandle{source->binding};
        return RPC_S_OK;
    });
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE *binding) noexcept {
    if (!binding || !*binding) return RPC_S_INVALID_BINDING;
    delete *binding;
    *binding = nullptr;
    return RPC_S_OK;
}

namespace {

std::optional<AuthnType> TypeOfService(unsigned long service, const Settings &settings) {
    switch (service) {
    case RPC_C_AUTHN_NONE: return AuthnType::None;
    case RPC_C_AUTHN_GSS_NEGOTIATE: return AuthnType::Spnego;
    case RPC_C_AUTHN_WINNT: return AuthnType::Ntlm;
    case RPC_C_AUTHN_GSS_KERBEROS: return AuthnType::Kerberos;
    case RPC_C_AUTHN_DEFAULT: return settings.authn == AuthnType::None ? AuthnType::Spnego : settings.authn;
    default: return std::nullopt;
    }
}

} // namespace

RPC_STATUS RpcBindingSetAuthInfoA(RPC_BINDING_HANDLE binding, const unsigned char *serverPrincipal,
                                  unsigned long authnLevel, unsigned long authnSvc, void *authIdentity,
                                  unsigned long authzSvc) noexcept {
    return Guard([&] {
        if (!binding || !binding->binding) return RPC_S_INVALID_BINDING;
        if (binding->binding->isServer()) return RPC_S_WRONG_KIND_OF_BINDING;
        if (authIdentity) return RPC_S_INVALID_AUTH_IDENTITY;
        if (authzSvc != RPC_C_AUTHZ_NONE && authzSvc != RPC_C_AUTHZ_NAME) return RPC_S_UNKNOWN_AUTHZ_SERVICE;
        if (authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
        const Settings &settings = ThreadSettings();
        std::optional<AuthnType> type = TypeOfService(authnSvc, settings);
        if (!type) return RPC_S_UNKNOWN_AUTHN_SERVICE;
        AuthnLevel level = authnLevel == RPC_C_AUTHN_LEVEL_DEFAULT ? AuthnLevel::Integrity : AuthnLevel(authnLevel);
        const BindingAddress &a = binding->binding->address();
        auto security = BindingSecurityFor(a, settings, *type, level, Text(serverPrincipal));
        binding->binding = std::make_shared<Binding>(a, std::move(security));
        return RPC_S_OK;
    });
}

RPC_STATUS RpcBindingInqAuthInfoA(RPC_BINDING_HANDLE binding, unsigned char **serverPrincipal,
                                  unsigned long *authnLevel, unsigned long *authnSvc, void **authIdentity,
                                  unsigned long *authzSvc) noexcept {
    if (serverPrincipal) *serverPrincipal = nullptr;
    return Guard([&] {
        if (!binding || !binding->binding) return RPC_S_INVALID_BINDING;
        const BindingSecurity *security = binding->binding->security();
        if (!security) return RPC_S_BINDING_HAS_NO_AUTH;
        if (serverPrincipal) *serverPrincipal = Copy(security->asked.serverPrincipal);
        if (authnLevel) *authnLevel = static_cast<unsigned long>(security->asked.level);
        if (authnSvc) *authnSvc = static_cast<unsigned long>(security->asked.type);
        if (authIdentity) *authIdentity = nullptr;
        if (authzSvc) *authzSvc = RPC_C_AUTHZ_NAME;
        return RPC_S_OK;
    });
}

RPC_STATUS RpcNetworkInqProtseqsA(RPC_PROTSEQ_VECTORA **protseqVector) noexcept {
    if (!protseqVector) return ERROR_INVALID_PARAMETER;
    *protseqVector = nullptr;
    return Guard([&] {
        auto v = std::make_unique<RPC_PROTSEQ_VECTORA>();
        v->Count = 0;
        v->Protseq = new unsigned char *[2]();
        try {
            for (std::string_view name : {kTcpProtseqName, kLocalProtseqName})
                v->Protseq[v->Count++] = Copy(std::string(name));
        } catch (...) {
            RPC_PROTSEQ_VECTORA *raw = v.release();
            RpcProtseqVectorFreeA(&raw);
            throw;
        }
        *protseqVector = v.release();
        return RPC_S_OK;
    });
}

RPC_STATUS RpcProtseqVectorFreeA(RPC_PROTSEQ_VECTORA **protseqVector) noexcept {
    if (!protseqVector) return ERROR_INVALID_PARAMETER;
    if (RPC_PROTSEQ_VECTORA *v = *protseqVector) {
        for (std::uint32_t i = 0; i < v->Count; ++i) std::free(v->Protseq[i]);
        delete[] v->Protseq;
        delete v;
    }
    *protseqVector = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RpcServerUseAllProtseqs(unsigned, void *) noexcept {
    return Guard([] { return ProcessServer().UseAllProtseqs(); });
}

RPC_STATUS RpcServerUseProtseqEpA(const unsigned char *protseq, unsigned, const unsigned char *endpoint,
                                  void *) noexcept {
    return Guard([&] {
        Protseq p;
        if (RpcStatus s = CheckProtseq(Text(protseq), p); s != RPC_S_OK) return s;
        return ProcessServer().UseProtseqEndpoint(p, Text(endpoint));
    });
}

RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR **bindingVector) noexcept {
    if (!bindingVector) return ERROR_INVALID_PARAMETER;
    *bindingVector = nullptr;
    return Guard([&] {
        std::vector<BindingAddress> all = ProcessServer().Bindings();
        if (all.empty()) return RPC_S_NO_BINDINGS;
        auto v = std::make_unique<RPC_BINDING_VECTOR>();
        v->Count = 0;
        v->BindingH = new RPC_BINDING_HANDLE[all.size()]();
        try {
            for (BindingAddress &a : all) {
                auto b = std::make_shared<Binding>(std::move(a));
                b->markServer();
                v->BindingH[v->Count++] = new BindingHandle{std::move(b)};
            }
        } catch (...) {
            RPC_BINDING_VECTOR *raw = v.release();
            RpcBindingVectorFree(&raw);
            throw;
        }
        *bindingVector = v.release();
        return RPC_S_OK;
    });
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR **bindingVector) noexcept {
    if (!bindingVector || !*bindingVector) return RPC_S_INVALID_BINDING;
    RPC_BINDING_VECTOR *v = *bindingVector;
    for (std::uint32_t i = 0; i < v->Count; ++i) delete v->BindingH[i];
    delete[] v->BindingH;
    delete v;
    *bindingVector = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE ifSpec, const Uuid *mgrTypeUuid, void *mgrEpv) noexcept {
    if (!ifSpec) return ERROR_INVALID_PARAMETER;
    if ((mgrTypeUuid && !mgrTypeUuid->isNil()) || mgrEpv) return RPC_S_UNKNOWN_MGR_TYPE;
    return Guard([&] { return ProcessServer().interfaces().Register(ifSpec); });
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE ifSpec, const Uuid *mgrTypeUuid, unsigned) noexcept {
    if (mgrTypeUuid && !mgrTypeUuid->isNil()) return RPC_S_UNKNOWN_MGR_TYPE;
    return Guard([&] {
        if (!ifSpec) {
            ProcessServer().interfaces().UnregisterAll();
            return RPC_S_OK;
        }
        return ProcessServer().interfaces().Unregister(ifSpec);
    });
}

RPC_STATUS RpcServerListen(unsigned minimumCallThreads, unsigned maxCalls, unsigned dontWait) noexcept {
    return Guard([&] {
        if (minimumCallThreads == 0) return ERROR_INVALID_PARAMETER;
        unsigned calls = maxCalls == RPC_C_LISTEN_MAX_CALLS_DEFAULT ? DefaultCallThreads() : maxCalls;
        const Settings settings = CurrentSettings();
        if (!settings.authnProblem.empty()) return settings.authnProblemStatus;
        if (const ServerSecurity chosen = ProcessServer().security(); !chosen.mechanism || chosen.fromSettings)
            ProcessServer().SetSecurity(ServerSecurityFor(settings));
        RpcStatus s = ProcessServer().Listen(minimumCallThreads, calls);
        if (s != RPC_S_OK || dontWait) return s;
        return ProcessServer().WaitForStop();
    });
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) noexcept {
    if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
    return ProcessServer().listening() ? RPC_S_OK : RPC_S_NOT_LISTENING;
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) noexcept {
    if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
    return Guard([] { return ProcessServer().StopListening(); });
}

RPC_STATUS RpcMgmtWaitServerListen() noexcept {
    return Guard([] { return ProcessServer().WaitForStop(); });
}

RPC_STATUS RpcMgmtInqStats(RPC_BINDING_HANDLE binding, RPC_STATS_VECTOR **statistics) noexcept {
    if (binding) return RPC_S_WRONG_KIND_OF_BINDING;
    if (!statistics) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        CounterSnapshot c = ReadCounters();
        *statistics = new RPC_STATS_VECTOR{4, {std::uint32_t(c.callsReceived), std::uint32_t(c.callsSent),
                                               std::uint32_t(c.pdusReceived), std::uint32_t(c.pdusSent)}};
        return RPC_S_OK;
    });
}

RPC_STATUS RpcMgmtStatsVectorFree(RPC_STATS_VECTOR **statistics) noexcept {
    if (!statistics) return ERROR_INVALID_PARAMETER;
    delete *statistics;
    *statistics = nullptr;
    return RPC_S_OK;
}

} // namespace dmi::rpc
