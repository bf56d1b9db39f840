#include "platform/rpc/authn_words.h"

namespace dmi::rpc {

const char *AuthnTypeName(AuthnType type) noexcept {
    switch (type) {
    case AuthnType::None: return "none";
    case AuthnType::Spnego: return "negotiate";
    case AuthnType::Kerberos: return "kerberos";
    case AuthnType::Ntlm: return "ntlm";
    }
    return "unknown";
}

std::optional<AuthnType> AuthnTypeOf(std::string_view word) noexcept {
    for (AuthnType type : {AuthnType::None, AuthnType::Spnego, AuthnType::Kerberos, AuthnType::Ntlm})
        if (word == AuthnTypeName(type)) return type;
    return std::nullopt;
}

const char *AuthnLevelName(AuthnLevel level) noexcept {
    switch (level) {
    case AuthnLevel::Default: return "default";
    case AuthnLevel::None: return "none";
    case AuthnLevel::Connect: return "connect";
    case AuthnLevel::Call: return "call";
    case AuthnLevel::Packet: return "packet";
    case AuthnLevel::Integrity: return "integrity";
    case AuthnLevel::Privacy: return "privacy";
    }
    return "unknown";
}

std::optional<AuthnLevel> AuthnLevelOf(std::string_view word) noexcept {
    for (AuthnLevel level : {AuthnLevel::None, AuthnLevel::Connect, AuthnLevel::Integrity, AuthnLevel::Privacy})
        if (word == AuthnLevelName(level)) return level;
    return std::nullopt;
}

} // namespace dmi::rpc
