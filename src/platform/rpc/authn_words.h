// The words that name authentication types and levels in daemons' options, policy files and
// their messages: "kerberos", "integrity" and the like.
#pragma once

#include <optional>
#include <string_view>

#include "platform/rpc/security.h"

namespace dmi::rpc {

// none, negotiate, kerberos, ntlm.
const char *AuthnTypeName(AuthnType type) noexcept;
std::optional<AuthnType> AuthnTypeOf(std::string_view word) noexcept;
// default, none, connect, call, packet, integrity, privacy.
const char *AuthnLevelName(AuthnLevel level) noexcept;
// none, connect, integrity or privacy: the levels a connection gets.
std::optional<AuthnLevel> AuthnLevelOf(std::string_view word) noexcept;

} // namespace dmi::rpc
