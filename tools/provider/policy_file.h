// The policy file: a JSON object naming, for each right, the callers it is granted to.
//
//   {
//     "read":      ["anonymous", "local"],
//     "change":    ["uid:0", "group:dmi-admin", "principal:*@EXAMPLE.ORG"],
//     "subscribe": ["uid:0", "user:monitor", "principal:alice@EXAMPLE.ORG"],
//     "deliver":   {"authn": "kerberos", "level": "integrity", "principal": "host/{node}"}
//   }
//
// A right left out is granted to no one; "deliver" left out, deliveries go unauthenticated;
// comments (// and /* */) are allowed. User and group names are looked up once, when the
// file is read.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "provider/policy.h"

namespace dmi::provider {

// The user and group databases, by name.
struct AccountNames {
    std::function<std::optional<uid_t>(const std::string &)> user;
    std::function<std::optional<gid_t>(const std::string &)> group;

    static AccountNames System();
};

// Nothing, with "line N: reason" in `error`, when the text is no policy.
std::optional<Policy> ParsePolicy(std::string_view text, const AccountNames &names, std::string *error);
// Nothing, with "FILE: reason" or "FILE line N: reason" in `error`.
std::optional<Policy> ReadPolicyFile(const std::string &path, std::string *error);

} // namespace dmi::provider
