// Kerberos, NTLM and SPNEGO for the runtime, on GSS-API (MIT Kerberos; NTLM through the
// gss-ntlmssp mechanism). A client takes its credentials from the GSS-API defaults: the
// credential cache of KRB5CCNAME for Kerberos, the first entry of NTLM_USER_FILE for NTLM.
// A server accepts with the keys of a keytab (the constructor's, else KRB5_KTNAME's; for
// SPNEGO the constructor's becomes the process's acceptor keytab) and, for NTLM, checks users
// against NTLM_USER_FILE.
//
// ClientSecurity::serverPrincipal names the server as a service principal:
//   "host/node.example.org"           service/host, imported as a host-based service, so every
//                                     mechanism can use it (the realm comes from krb5.conf);
//   "host/node.example.org@REALM"     a full Kerberos principal, imported as it is (Kerberos
//                                     and SPNEGO over Kerberos only).
//
// Levels: connect authenticates the bind only; call, packet and integrity sign each fragment
// with gss_get_mic; privacy seals it with gss_wrap_iov. Kerberos contexts are DCE style
// (AP-REQ, AP-REP, and the client's AP-REP in auth3, all without GSS-API framing). NTLM
// cannot seal (gss-ntlmssp has no gss_wrap_iov). A server's context learns the level of its
// connection from the first fragment it verifies or unseals: until then SignatureSize is the
// size of an integrity signature.
#pragma once

#include <string>

#include "platform/rpc/security.h"

namespace dmi::rpc {

class GssMechanism final : public SecurityMechanism {
public:
    // keytab: the acceptor's keys ("" = KRB5_KTNAME, else the system's default keytab).
    explicit GssMechanism(std::string keytab = "") : keytab_(std::move(keytab)) {}
    std::unique_ptr<SecurityContext> Initiate(const ClientSecurity &asked, SecurityFailure &failure) override;
    std::unique_ptr<SecurityContext> Accept(AuthnType type, SecurityFailure &failure) override;
    // The name of the default credential a client of `type` would use ("alice@EXAMPLE.ORG",
    // "DOMAIN\alice"; SPNEGO: its Kerberos one, else its NTLM one); empty, with the
    // failure, when there is none usable (no credential cache, an expired ticket).
    static std::string ClientName(AuthnType type, SecurityFailure &failure);

private:
    std::string keytab_;
};

} // namespace dmi::rpc
