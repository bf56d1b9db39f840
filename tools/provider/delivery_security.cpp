#include "provider/delivery_security.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/rpc/authn_words.h"

namespace dmi::provider {
std::string DeliverySecurity::Set(const std::string &field, const std::string &value) {
    if (field == "authn") {
        if (std::optional<rpc::AuthnType> t = rpc::AuthnTypeOf(value)) return type = *t, "";
        return "\"authn\" is none, kerberos, ntlm or negotiate";
    }
    if (field == "level") {
        if (std::optional<rpc::AuthnLevel> l = rpc::AuthnLevelOf(value); l && *l != rpc::AuthnLevel::None)
            return level = *l, "";
        return "\"level\" is connect, integrity or privacy";
    }
    if (field == "principal") {
        if (!value.empty()) return principal = value, "";
        return "\"principal\" names the subscribers' service, such as \"host/{node}\"";
    }
    return "unknown delivery setting \"" + field + "\"; the settings are authn, level and principal";
}

std::string DeliverySecurity::Describe() const {
    if (!authenticated()) return "unauthenticated";
    return std::string(rpc::AuthnTypeName(type)) + " at " + rpc::AuthnLevelName(level) + " to " + principal;
}

std::shared_ptr<const rpc::BindingSecurity>
DeliverySecurity::ForSubscriber(const std::string &host, std::shared_ptr<rpc::SecurityMechanism> mechanism) const {
    if (!authenticated()) return nullptr;
    const std::string node = host.empty() ? "localhost" : host;
    std::string name = principal;
    for (std::size_t at = name.find("{node}"); at != std::string::npos; at = name.find("{node}", at + node.size()))
        name.replace(at, 6, node);
    return std::make_shared<const rpc::BindingSecurity>(
        rpc::BindingSecurity{rpc::ClientSecurity{type, level, std::move(name)}, std::move(mechanism)});
}

std::string UseServiceKeysForDeliveries(const std::string &keytab) {
    if (std::getenv("KRB5CCNAME") || std::getenv("KRB5_CLIENT_KTNAME"))
        return "deliveries authenticate with the credentials KRB5CCNAME or KRB5_CLIENT_KTNAME names";
    const char *acceptor = std::getenv("KRB5_KTNAME");
    const std::string keys = !keytab.empty() ? keytab : acceptor ? acceptor : "FILE:/etc/krb5.keytab";
    // Before any thread starts: the GSS-API library reads both when it first needs them.
    ::setenv("KRB5_CLIENT_KTNAME", keys.c_str(), 1);
    ::setenv("KRB5CCNAME", "MEMORY:dmi-provider", 1);
    return "deliveries authenticate as the first principal of " + keys + ", its tickets kept in memory";
}

} // namespace dmi::provider
