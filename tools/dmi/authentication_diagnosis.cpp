#include "authentication_diagnosis.h"

#include "platform/epm/mapper_client.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/counters.h"
#include "platform/rpc/gss_security.h"
#include "platform/rpc/process_security.h"
#include "session.h"
#include "wire/management_interface.h"

namespace dmi::cli {
namespace {

using rpc::AuthnLevel;
using rpc::AuthnType;

// An operation the management interface does not have: the provider authenticates the
// call, checks its level, and refuses it unrun (1745) once both pass.
constexpr std::uint16_t kNoSuchOperation = 0xfff0;

const char *TypeName(AuthnType type) {
    switch (type) {
    case AuthnType::Kerberos: return "Kerberos";
    case AuthnType::Ntlm: return "NTLM";
    case AuthnType::Spnego: return "negotiate";
    default: return "no";
    }
}

const char *LevelName(AuthnLevel level) {
    return level == AuthnLevel::Privacy ? "privacy" : level == AuthnLevel::Connect ? "connect" : "integrity";
}

std::string NoCredentials(AuthnType type, const rpc::SecurityFailure &failure) {
    if (failure.status == rpc::RPC_S_UNKNOWN_AUTHN_TYPE)
        return std::string(TypeName(type)) + " authentication is not available on this station: " + failure.detail;
    if (type == AuthnType::Ntlm)
        return "no NTLM credentials (" + failure.detail +
               "): NTLM_USER_FILE names a file of DOMAIN:user:password lines";
    bool expired = failure.detail.find("xpired") != std::string::npos;
    return std::string(expired ? "the Kerberos credentials have expired" : "no Kerberos credentials") + " (" +
           failure.detail + "): run kinit";
}

// The probe's status; a refusal (5) that no PDU of the provider's brought was this side's
// own (a local socket of another user's server, say), not the provider's: 0 then.
rpc::RpcStatus Probe(const rpc::BindingAddress &address, const rpc::Settings &settings, AuthnLevel level) {
    auto security = rpc::BindingSecurityFor(address, settings, settings.authn, level);
    auto binding = std::make_shared<rpc::Binding>(address, std::move(security));
    rpc::ClientCall call(binding, wire::kManagementInterface, kNoSuchOperation);
    call.GetBuffer(4);
    rpc::NoteSecurityFailure({});
    const std::uint64_t before = rpc::ReadCounters().pdusReceived;
    rpc::RpcStatus status = call.Invoke();
    bool answered = rpc::ReadCounters().pdusReceived > before;
    return status == rpc::ERROR_ACCESS_DENIED && !answered && !rpc::LastSecurityFailure() ? rpc::RPC_S_OK : status;
}

// The provider refused the call at the settings' level: a higher one it takes, or the user.
std::string Refused(const rpc::BindingAddress &address, const rpc::Settings &s, const std::string &who) {
    if (s.authn == AuthnType::None) return "the provider requires authentication (set DMI_RPC_AUTHN)";
    std::string detail = rpc::LastSecurityFailure().detail;
    for (AuthnLevel higher : {AuthnLevel::Integrity, AuthnLevel::Privacy})
        if (higher > s.authnLevel && Probe(address, s, higher) == rpc::RPC_S_PROCNUM_OUT_OF_RANGE)
            return std::string("the provider requires ") + LevelName(higher) + " (set DMI_RPC_AUTHN_LEVEL=" +
                   LevelName(higher) + ")";
    return "the provider refused the credentials of " + (who.empty() ? std::string("this user") : who) +
           (detail.empty() ? "" : " (" + detail + ")");
}

// The mechanism could not do what was asked of it on this side.
std::string PackageError(const rpc::BindingAddress &address, const rpc::Settings &s, const std::string &detail) {
    if (s.authn == AuthnType::Ntlm && s.authnLevel == AuthnLevel::Privacy)
        return "NTLM cannot give privacy here (gss-ntlmssp cannot seal): set DMI_RPC_AUTHN_LEVEL=integrity or use "
               "Kerberos";
    auto security = rpc::BindingSecurityFor(address, s, s.authn, s.authnLevel);
    std::string text = "cannot authenticate to " + security->asked.serverPrincipal;
    if (!detail.empty()) text += ": " + detail;
    if (detail.find("not found in Kerberos database") != std::string::npos)
        text += "; the realm does not know that principal (DMI_RPC_SERVER_PRINCIPAL names the provider's)";
    return text;
}

std::optional<std::string> Explain(rpc::RpcStatus probe, const rpc::BindingAddress &address, const rpc::Settings &s,
                                   const std::string &who) {
    const std::string detail = rpc::LastSecurityFailure().detail;
    switch (probe) {
    case rpc::ERROR_ACCESS_DENIED: return Refused(address, s, who);
    case rpc::RPC_S_UNKNOWN_AUTHN_SERVICE:
        return std::string("the provider does not take ") + TypeName(s.authn) + " authentication";
    case rpc::RPC_S_SEC_PKG_ERROR: return PackageError(address, s, detail);
    case rpc::RPC_S_UNKNOWN_AUTHN_TYPE:
        return std::string(TypeName(s.authn)) + " authentication is not available on this station: " + detail;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<std::string> DiagnoseAuthentication(const Connection &connection, DmiErrorStatus status,
                                                  const StepReport &step) {
    if (status != DMIERR_RPC_ACCESS_DENIED && status != DMIERR_RPC_INVALID_ARGUMENT) return std::nullopt;
    const rpc::Settings s = rpc::SettingsFromEnvironment();
    if (!s.authnProblem.empty()) return s.authnProblem;
    std::optional<rpc::Protseq> protseq = rpc::ProtseqFromName(connection.transport);
    if (!protseq || (status == DMIERR_RPC_INVALID_ARGUMENT && s.authn == AuthnType::None)) return std::nullopt;
    std::string who;
    if (s.authn != AuthnType::None) {
        step("looking at this user's " + std::string(TypeName(s.authn)) + " credentials");
        rpc::SecurityFailure failure;
        who = rpc::GssMechanism::ClientName(s.authn, failure);
        if (failure) return NoCredentials(s.authn, failure);
        step("  " + who);
    }
    Node node = SplitNode(connection.node);
    rpc::BindingAddress address{*protseq, "", node.host, node.endpoint, ""};
    if (address.endpoint.empty()) {
        rpc::Deadline deadline = rpc::Deadline::After(s.callTimeout);
        if (rpc::epm::ResolveEndpoint(address, wire::kManagementInterface, deadline, address.endpoint) != rpc::RPC_S_OK)
            return std::nullopt;
    }
    step("authenticating to the provider at " + std::string(LevelName(s.authnLevel)));
    return Explain(Probe(address, s, s.authnLevel), address, s, who);
}

} // namespace dmi::cli
