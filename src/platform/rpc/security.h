// What authenticates a connection and protects its PDUs: one side's security context, made
// by a mechanism (GSS-API in gss_security.h; a test may give its own). The association
// engines carry the context's tokens in the security trailers of bind, bind_ack,
// alter_context, alter_context_resp and auth3, and protect each request and response
// fragment with it; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/rpc/octets.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

// The auth_type of a security trailer.
enum class AuthnType : std::uint8_t { None = 0, Spnego = 9, Ntlm = 10, Kerberos = 16 };

// The auth_level of a security trailer. On a connection, call and packet protect each PDU as
// integrity does, which is what peers do with them.
enum class AuthnLevel : std::uint8_t {
    Default = 0,
    None = 1,
    Connect = 2,
    Call = 3,
    Packet = 4,
    Integrity = 5,
    Privacy = 6,
};

// The octets of one fragment as its protection sees them: the headers before the stub, the
// stub with its auth pad (encrypted in place at privacy), and the 8-octet security trailer
// that precedes the auth_value. Header and trailer are signed when header signing is on,
// and always by mechanisms that sign the whole PDU.
struct ProtectedPdu {
    std::span<const std::uint8_t> header;
    std::span<std::uint8_t> body;
    std::span<const std::uint8_t> trailer;
    bool headerSigning = false;
};

// A failure of the context: the status the call or the bind ends with, and the mechanism's
// own words for the log.
struct SecurityFailure {
    RpcStatus status = RPC_S_OK;
    std::string detail;
    explicit operator bool() const noexcept { return status != RPC_S_OK; }
};

// The last failure of a security context in this thread's client calls, kept for a program
// that tells its user why a call was refused (the status alone does not say whose fault
// it was); a call that fails for another reason leaves it as it was.
const SecurityFailure &LastSecurityFailure();
void NoteSecurityFailure(const SecurityFailure &failure);

class SecurityContext {
public:
    virtual ~SecurityContext() = default;

    // One leg of the exchange of tokens: `in` is the peer's token (empty at a client's first
    // leg). Continue: `out` goes to the peer and a token of the peer's is awaited. Complete:
    // the context is established; `out`, when not empty, still goes to the peer (the third
    // leg, in auth3 or alter_context).
    enum class Progress { Continue, Complete };
    struct Leg {
        SecurityFailure failure;
        Progress progress = Progress::Continue;
        Octets out;
    };
    virtual Leg Step(std::span<const std::uint8_t> in) = 0;

    // Once established: the octets of the auth_value that protects one fragment.
    virtual std::size_t SignatureSize() const = 0;
    // Integrity: writes the signature of the PDU (SignatureSize octets); Verify checks one.
    virtual SecurityFailure Sign(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) = 0;
    virtual SecurityFailure Verify(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) = 0;
    // Privacy: encrypts the body in place and writes the signature; Unseal decrypts in place
    // and fails, leaving the body unusable, when the signature does not match.
    virtual SecurityFailure Seal(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) = 0;
    virtual SecurityFailure Unseal(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) = 0;

    // The authenticated name of the peer once established ("alice@EXAMPLE.ORG"; a server
    // sees its client's, a client its server's).
    virtual std::string PeerName() const = 0;
};

// What a client asks of a connection: a mechanism, a level and, for its contexts, the
// name of the server (a service principal such as "host/node.example.org").
struct ClientSecurity {
    AuthnType type = AuthnType::None;
    AuthnLevel level = AuthnLevel::None;
    std::string serverPrincipal;
};

// Makes the contexts of one side: a client's for what it asks, a server's for the auth
// type a bind names. A server's mechanism that does not serve a type returns null, and the
// bind is refused as one of an unrecognised authentication type.
class SecurityMechanism {
public:
    virtual ~SecurityMechanism() = default;
    virtual std::unique_ptr<SecurityContext> Initiate(const ClientSecurity &asked, SecurityFailure &failure) = 0;
    virtual std::unique_ptr<SecurityContext> Accept(AuthnType type, SecurityFailure &failure) = 0;
};

} // namespace dmi::rpc
