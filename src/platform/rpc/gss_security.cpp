#include "platform/rpc/gss_security.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dmi::rpc {
namespace {

gss_OID_desc kKerberosOid = {9, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kSpnegoOid = {6, const_cast<char *>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmOid = {10, const_cast<char *>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The size gss-ntlmssp gives every signature: it has no way to ask for it.
constexpr std::size_t kNtlmSignatureSize = 16;

gss_OID MechanismOf(AuthnType type) {
    switch (type) {
    case AuthnType::Kerberos: return &kKerberosOid;
    case AuthnType::Spnego: return &kSpnegoOid;
    case AuthnType::Ntlm: return &kNtlmOid;
    default: return GSS_C_NO_OID;
    }
}

bool SameOid(gss_const_OID a, const gss_OID_desc &b) {
    return a != GSS_C_NO_OID && a->length == b.length && std::memcmp(a->elements, b.elements, b.length) == 0;
}

gss_buffer_desc BufferOf(std::span<const std::uint8_t> s) {
    return {s.size(), const_cast<std::uint8_t *>(s.data())};
}

std::string StatusText(OM_uint32 code, int type, gss_OID mech) {
    std::string text;
    OM_uint32 minor = 0, more = 0;
    do {
        gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &more, &b))) break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char *>(b.value), b.length);
        gss_release_buffer(&minor, &b);
    } while (more != 0);
    return text;
}

// A rejected credential, an expired ticket or a token that fails its check is a refusal of
// access; anything else the mechanism reports is an error of the package.
RpcStatus StatusOf(OM_uint32 major, OM_uint32 minor) {
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH: return RPC_S_UNKNOWN_AUTHN_TYPE;
    case GSS_S_BAD_SIG:
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_NO_CRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED: return ERROR_ACCESS_DENIED;
    case 0: return major == GSS_S_COMPLETE ? RPC_S_OK : ERROR_ACCESS_DENIED; // replay or order
    default: break;
    }
    switch (static_cast<krb5_error_code>(minor)) {
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KRB_AP_ERR_TKT_EXPIRED:
    case KRB5KRB_AP_ERR_TKT_NYV:
    case KRB5KRB_AP_ERR_MODIFIED:
    case KRB5KRB_AP_ERR_REPEAT:
    case KRB5KRB_AP_ERR_SKEW:
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND: return ERROR_ACCESS_DENIED;
    default: return RPC_S_SEC_PKG_ERROR;
    }
}

SecurityFailure Failed(const char *what, OM_uint32 major, OM_uint32 minor, gss_OID mech) {
    std::string detail = std::string(what) + ": " + StatusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0) detail += " (" + StatusText(minor, GSS_C_MECH_CODE, mech) + ")";
    return {StatusOf(major, minor), std::move(detail)};
}

SecurityFailure Failed(RpcStatus status, std::string detail) { return {status, std::move(detail)}; }

std::string DisplayName(gss_name_t name) {
    if (name == GSS_C_NO_NAME) return "";
    OM_uint32 minor = 0;
    gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_name(&minor, name, &b, nullptr))) return "";
    std::string s(static_cast<const char *>(b.value), b.length);
    gss_release_buffer(&minor, &b);
    while (!s.empty() && s.back() == '\0') s.pop_back(); // gss-ntlmssp counts its terminator
    return s;
}

// "service/host" as the host-based service "service@host"; a name with a realm as the
// Kerberos principal it is.
SecurityFailure ImportTarget(const std::string &principal, gss_name_t &name) {
    if (principal.empty()) return Failed(RPC_S_SEC_PKG_ERROR, "no server principal to authenticate to");
    std::string text = principal;
    gss_OID type = GSS_KRB5_NT_PRINCIPAL_NAME;
    if (principal.find('@') == std::string::npos) {
        std::size_t slash = principal.find('/');
        if (slash != std::string::npos) text[slash] = '@';
        type = GSS_C_NT_HOSTBASED_SERVICE;
    }
    OM_uint32 minor = 0;
    // The terminator is counted: gss-ntlmssp reads the name as a C string.
    gss_buffer_desc b = {text.size() + 1, text.data()};
    OM_uint32 major = gss_import_name(&minor, &b, type, &name);
    if (GSS_ERROR(major)) return Failed("server principal", major, minor, GSS_C_NO_OID);
    return {};
}

// gss-ntlmssp refuses a credential store, also under SPNEGO: there the keytab becomes the
// process's acceptor keytab instead.
SecurityFailure AcquireCredential(gss_OID mech, gss_cred_usage_t usage, const std::string &keytab,
                                  gss_cred_id_t &cred) {
    gss_OID_set_desc mechs = {1, mech};
    gss_key_value_element_desc element = {"keytab", keytab.c_str()};
    gss_key_value_set_desc store = {1, &element};
    bool useStore = !keytab.empty() && SameOid(mech, kKerberosOid);
    if (!keytab.empty() && SameOid(mech, kSpnegoOid)) krb5_gss_register_acceptor_identity(keytab.c_str());
    OM_uint32 minor = 0;
    OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, usage,
                                            useStore ? &store : GSS_C_NO_CRED_STORE, &cred, nullptr, nullptr);
    if (!GSS_ERROR(major)) return {};
    // A client without a usable credential is refused; a server without its keys is broken.
    SecurityFailure f = Failed(usage == GSS_C_INITIATE ? "client credentials" : "server credentials", major, minor, mech);
    if (f.status != RPC_S_UNKNOWN_AUTHN_TYPE) f.status = usage == GSS_C_INITIATE ? ERROR_ACCESS_DENIED : RPC_S_SEC_PKG_ERROR;
    return f;
}

class GssContext final : public SecurityContext {
public:
    GssContext(AuthnType type, AuthnLevel level, gss_cred_id_t cred, gss_name_t target)
        : mech_(MechanismOf(type)), level_(level), cred_(cred), target_(target) {}
    ~GssContext() override;

    Leg Step(std::span<const std::uint8_t> in) override;
    std::size_t SignatureSize() const override { return level_ == AuthnLevel::Privacy ? wrapSize_ : micSize_; }
    SecurityFailure Sign(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) override;
    SecurityFailure Verify(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) override;
    SecurityFailure Seal(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) override;
    SecurityFailure Unseal(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) override;
    std::string PeerName() const override { return peer_; }

private:
    bool initiator() const { return target_ != GSS_C_NO_NAME; }
    OM_uint32 Continue(OM_uint32 &minor, std::span<const std::uint8_t> in, gss_buffer_desc &out);
    SecurityFailure Established();
    SecurityFailure Ready(const char *what, AuthnLevel level);
    bool SignsWholePdu(const ProtectedPdu &pdu) const { return pdu.headerSigning || SameOid(mech_, kNtlmOid); }
    gss_buffer_desc Signed(const ProtectedPdu &pdu);
    std::vector<gss_iov_buffer_desc> Iov(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) const;

    gss_OID mech_;
    AuthnLevel level_;
    gss_cred_id_t cred_;
    gss_name_t target_;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    bool established_ = false;
    std::size_t micSize_ = 0;
    std::size_t wrapSize_ = 0;
    std::string peer_;
    Octets scratch_;
};

GssContext::~GssContext() {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
}

// An NTLM NEGOTIATE may end before its version field when the client does not set the version
// flag (impacket's does); gss-ntlmssp reads the 8 octets anyway and refuses the message. The
// field means nothing without the flag, so an acceptor completes it with zeros.
std::span<const std::uint8_t> WithNegotiateVersion(std::span<const std::uint8_t> in, Octets &scratch) {
    constexpr std::size_t kWithoutVersion = 32;
    static constexpr std::uint8_t kNegotiate[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    if (in.size() != kWithoutVersion || !std::equal(std::begin(kNegotiate), std::end(kNegotiate), in.begin()))
        return in;
    scratch.assign(in.begin(), in.end());
    scratch.resize(kWithoutVersion + 8, 0);
    return scratch;
}

OM_uint32 GssContext::Continue(OM_uint32 &minor, std::span<const std::uint8_t> in, gss_buffer_desc &out) {
    if (!initiator() && SameOid(mech_, kNtlmOid)) in = WithNegotiateVersion(in, scratch_);
    gss_buffer_desc input = BufferOf(in);
    if (!initiator())
        return gss_accept_sec_context(&minor, &context_, cred_, &input, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                      nullptr, &out, nullptr, nullptr, nullptr);
    OM_uint32 flags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG;
    if (!SameOid(mech_, kNtlmOid)) flags |= GSS_C_DCE_STYLE;
    if (level_ >= AuthnLevel::Call) flags |= GSS_C_INTEG_FLAG;
    if (level_ == AuthnLevel::Privacy) flags |= GSS_C_CONF_FLAG;
    return gss_init_sec_context(&minor, cred_, &context_, target_, mech_, flags, GSS_C_INDEFINITE,
                                GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &out,
                                nullptr, nullptr);
}

SecurityContext::Leg GssContext::Step(std::span<const std::uint8_t> in) {
    Leg leg;
    if (established_) {
        leg.failure = Failed(RPC_S_SEC_PKG_ERROR, "a token after the context was established");
        return leg;
    }
    if (!initiator() && in.empty()) {
        leg.failure = Failed(ERROR_ACCESS_DENIED, "the client sent no token");
        return leg;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = Continue(minor, in, out);
    if (out.length > 0 && !GSS_ERROR(major)) {
        const auto *p = static_cast<const std::uint8_t *>(out.value);
        leg.out.assign(p, p + out.length);
    }
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &out);
    if (GSS_ERROR(major)) {
        leg.failure = Failed(initiator() ? "client context" : "server refused the client's token", major, minor, mech_);
        // Whatever a client's token fails on, a server refuses the client (gss-ntlmssp, for
        // one, says only "invalid argument" of a wrong password).
        if (!initiator()) leg.failure.status = ERROR_ACCESS_DENIED;
        leg.out.clear();
        return leg;
    }
    if (major & GSS_S_CONTINUE_NEEDED) return leg;
    leg.failure = Established();
    if (leg.failure) leg.out.clear();
    leg.progress = Progress::Complete;
    return leg;
}

// The context's names, what it was granted, and the sizes of its signatures.
SecurityFailure GssContext::Established() {
    established_ = true;
    OM_uint32 minor = 0, flags = 0;
    gss_OID actual = GSS_C_NO_OID;
    OM_uint32 major = gss_inquire_context(&minor, context_, nullptr, nullptr, nullptr, &actual, &flags, nullptr, nullptr);
    if (GSS_ERROR(major)) return Failed("established context", major, minor, mech_);
    if (SameOid(actual, kNtlmOid)) mech_ = &kNtlmOid;
    else if (SameOid(actual, kKerberosOid)) mech_ = &kKerberosOid;
    // NTLM does not authenticate the server (and gss-ntlmssp cannot name it).
    if (!initiator() || !SameOid(mech_, kNtlmOid)) {
        gss_name_t peer = GSS_C_NO_NAME;
        major = initiator() ? gss_inquire_context(&minor, context_, nullptr, &peer, nullptr, nullptr, nullptr, nullptr, nullptr)
                            : gss_inquire_context(&minor, context_, &peer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (GSS_ERROR(major)) return Failed("the peer's name", major, minor, mech_);
        peer_ = DisplayName(peer);
        gss_release_name(&minor, &peer);
    }

    gss_iov_buffer_desc mic[2] = {{GSS_IOV_BUFFER_TYPE_DATA, {16, nullptr}}, {GSS_IOV_BUFFER_TYPE_MIC_TOKEN, {}}};
    if (!GSS_ERROR(gss_get_mic_iov_length(&minor, context_, GSS_C_QOP_DEFAULT, mic, 2))) micSize_ = mic[1].buffer.length;
    else if (SameOid(mech_, kNtlmOid)) micSize_ = kNtlmSignatureSize;
    gss_iov_buffer_desc wrap[2] = {{GSS_IOV_BUFFER_TYPE_HEADER, {}}, {GSS_IOV_BUFFER_TYPE_DATA, {16, nullptr}}};
    if (!GSS_ERROR(gss_wrap_iov_length(&minor, context_, 1, GSS_C_QOP_DEFAULT, nullptr, wrap, 2)))
        wrapSize_ = wrap[0].buffer.length;

    if (!initiator()) return {};
    if (level_ >= AuthnLevel::Call && (!(flags & GSS_C_INTEG_FLAG) || micSize_ == 0))
        return Failed(RPC_S_SEC_PKG_ERROR, "the mechanism did not grant integrity");
    if (level_ == AuthnLevel::Privacy && (!(flags & GSS_C_CONF_FLAG) || wrapSize_ == 0))
        return Failed(RPC_S_SEC_PKG_ERROR, "the mechanism cannot seal a fragment (no confidentiality or "
                                           "no gss_wrap_iov)");
    return {};
}

// A server's context takes the level from the first protected fragment; every later one
// must be of the same level.
SecurityFailure GssContext::Ready(const char *what, AuthnLevel level) {
    if (!established_) return Failed(RPC_S_SEC_PKG_ERROR, std::string(what) + " before the context was established");
    bool privacy = level == AuthnLevel::Privacy;
    if ((privacy ? wrapSize_ : micSize_) == 0)
        return Failed(RPC_S_SEC_PKG_ERROR, std::string(what) + ": the mechanism cannot do it on this context");
    if (!initiator() && level_ == AuthnLevel::Default) level_ = level;
    if (privacy != (level_ == AuthnLevel::Privacy))
        return Failed(ERROR_ACCESS_DENIED, std::string(what) + " at a level other than the connection's");
    return {};
}

// What a MIC covers: the whole PDU up to the signature, or the body alone.
gss_buffer_desc GssContext::Signed(const ProtectedPdu &pdu) {
    if (!SignsWholePdu(pdu)) return BufferOf(pdu.body);
    const std::uint8_t *start = pdu.header.data();
    if (pdu.header.data() + pdu.header.size() == pdu.body.data() &&
        pdu.body.data() + pdu.body.size() == pdu.trailer.data())
        return {pdu.header.size() + pdu.body.size() + pdu.trailer.size(), const_cast<std::uint8_t *>(start)};
    scratch_.assign(pdu.header.begin(), pdu.header.end());
    scratch_.insert(scratch_.end(), pdu.body.begin(), pdu.body.end());
    scratch_.insert(scratch_.end(), pdu.trailer.begin(), pdu.trailer.end());
    return BufferOf(scratch_);
}

SecurityFailure GssContext::Sign(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) {
    if (auto f = Ready("signing", AuthnLevel::Integrity)) return f;
    if (signature.size() != micSize_) return Failed(RPC_S_SEC_PKG_ERROR, "signing: room for the signature is not its size");
    gss_buffer_desc message = Signed(pdu), token = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_get_mic(&minor, context_, GSS_C_QOP_DEFAULT, &message, &token);
    if (GSS_ERROR(major)) return Failed("signing", major, minor, mech_);
    bool fits = token.length == signature.size();
    if (fits) std::memcpy(signature.data(), token.value, token.length);
    gss_release_buffer(&minor, &token);
    if (!fits) return Failed(RPC_S_SEC_PKG_ERROR, "signing: the mechanism's signature is not of the size it gave");
    return {};
}

SecurityFailure GssContext::Verify(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) {
    if (auto f = Ready("verifying", AuthnLevel::Integrity)) return f;
    if (signature.size() != micSize_) return Failed(ERROR_ACCESS_DENIED, "verifying: a signature of the wrong size");
    gss_buffer_desc message = Signed(pdu), token = BufferOf(signature);
    OM_uint32 minor = 0;
    OM_uint32 major = gss_verify_mic(&minor, context_, &message, &token, nullptr);
    if (major != GSS_S_COMPLETE) return {ERROR_ACCESS_DENIED, Failed("verifying", major, minor, mech_).detail};
    return {};
}

// DCE style: the token is all in the header buffer, the body encrypted in place, and the
// PDU's header and trailer signed with it when header signing is on.
std::vector<gss_iov_buffer_desc> GssContext::Iov(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) const {
    auto buffer = [](OM_uint32 type, std::span<const std::uint8_t> s) {
        return gss_iov_buffer_desc{type, {s.size(), const_cast<std::uint8_t *>(s.data())}};
    };
    std::vector<gss_iov_buffer_desc> iov = {buffer(GSS_IOV_BUFFER_TYPE_HEADER, signature)};
    if (pdu.headerSigning) iov.push_back(buffer(GSS_IOV_BUFFER_TYPE_SIGN_ONLY, pdu.header));
    iov.push_back(buffer(GSS_IOV_BUFFER_TYPE_DATA, pdu.body));
    if (pdu.headerSigning) iov.push_back(buffer(GSS_IOV_BUFFER_TYPE_SIGN_ONLY, pdu.trailer));
    return iov;
}

SecurityFailure GssContext::Seal(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) {
    if (auto f = Ready("sealing", AuthnLevel::Privacy)) return f;
    if (signature.size() != wrapSize_) return Failed(RPC_S_SEC_PKG_ERROR, "sealing: room for the signature is not its size");
    auto iov = Iov(pdu, signature);
    OM_uint32 minor = 0;
    int sealed = 0;
    OM_uint32 major = gss_wrap_iov(&minor, context_, 1, GSS_C_QOP_DEFAULT, &sealed, iov.data(), int(iov.size()));
    if (GSS_ERROR(major)) return Failed("sealing", major, minor, mech_);
    if (!sealed) return Failed(RPC_S_SEC_PKG_ERROR, "sealing: the mechanism signed without encrypting");
    if (iov[0].buffer.length != signature.size())
        return Failed(RPC_S_SEC_PKG_ERROR, "sealing: the mechanism's token is not of the size it gave");
    return {};
}

SecurityFailure GssContext::Unseal(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) {
    if (auto f = Ready("unsealing", AuthnLevel::Privacy)) return f;
    if (signature.size() < 16) return Failed(ERROR_ACCESS_DENIED, "unsealing: a signature too short for a token");
    scratch_.assign(signature.begin(), signature.end()); // the mechanism decrypts its token in place
    auto iov = Iov(pdu, scratch_);
    OM_uint32 minor = 0;
    int sealed = 0;
    OM_uint32 major = gss_unwrap_iov(&minor, context_, &sealed, nullptr, iov.data(), int(iov.size()));
    if (major != GSS_S_COMPLETE) return {ERROR_ACCESS_DENIED, Failed("unsealing", major, minor, mech_).detail};
    if (!sealed) return Failed(ERROR_ACCESS_DENIED, "unsealing: the fragment was signed, not sealed");
    return {};
}

} // namespace

std::unique_ptr<SecurityContext> GssMechanism::Initiate(const ClientSecurity &asked, SecurityFailure &failure) {
    gss_OID mech = MechanismOf(asked.type);
    if (mech == GSS_C_NO_OID) {
        failure = Failed(RPC_S_UNKNOWN_AUTHN_TYPE, "no GSS-API mechanism for this authentication type");
        return nullptr;
    }
    gss_name_t target = GSS_C_NO_NAME;
    if ((failure = ImportTarget(asked.serverPrincipal, target))) return nullptr;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if ((failure = AcquireCredential(mech, GSS_C_INITIATE, "", cred))) {
        OM_uint32 minor = 0;
        gss_release_name(&minor, &target);
        return nullptr;
    }
    return std::make_unique<GssContext>(asked.type, asked.level, cred, target);
}

std::unique_ptr<SecurityContext> GssMechanism::Accept(AuthnType type, SecurityFailure &failure) {
    gss_OID mech = MechanismOf(type);
    if (mech == GSS_C_NO_OID) {
        failure = Failed(RPC_S_UNKNOWN_AUTHN_TYPE, "no GSS-API mechanism for this authentication type");
        return nullptr;
    }
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if ((failure = AcquireCredential(mech, GSS_C_ACCEPT, keytab_, cred))) return nullptr;
    return std::make_unique<GssContext>(type, AuthnLevel::Default, cred, GSS_C_NO_NAME);
}

std::string GssMechanism::ClientName(AuthnType type, SecurityFailure &failure) {
    if (type == AuthnType::Spnego) {
        std::string name = ClientName(AuthnType::Kerberos, failure);
        if (!name.empty()) return name;
        SecurityFailure ntlm;
        name = ClientName(AuthnType::Ntlm, ntlm);
        if (!name.empty()) failure = {};
        return name;
    }
    gss_OID mech = MechanismOf(type);
    if (mech == GSS_C_NO_OID) {
        failure = Failed(RPC_S_UNKNOWN_AUTHN_TYPE, "no GSS-API mechanism for this authentication type");
        return "";
    }
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    if ((failure = AcquireCredential(mech, GSS_C_INITIATE, "", cred))) return "";
    OM_uint32 minor = 0, lifetime = 0;
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_inquire_cred(&minor, cred, &name, &lifetime, nullptr, nullptr);
    std::string text;
    if (GSS_ERROR(major))
        failure = Failed("client credentials", major, minor, mech);
    else if (lifetime == 0 && SameOid(mech, kKerberosOid))
        failure = Failed(ERROR_ACCESS_DENIED, "client credentials: the credentials have expired");
    else
        text = DisplayName(name);
    gss_release_name(&minor, &name);
    gss_release_cred(&minor, &cred);
    return text;
}

} // namespace dmi::rpc
