// How the provider proves itself to its subscribers: the mechanism, level and server name its
// deliveries authenticate with, from the policy file's "deliver" setting (docs/operations.md).
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/binding.h"
#include "platform/rpc/security.h"

namespace dmi::provider {

struct DeliverySecurity {
    rpc::AuthnType type = rpc::AuthnType::None;
    rpc::AuthnLevel level = rpc::AuthnLevel::Integrity;
    // The subscriber's service principal; "{node}" stands for the host its address names
    // ("localhost" on the local socket).
    std::string principal = "host/{node}";

    bool authenticated() const { return type != rpc::AuthnType::None; }
    // One field of the setting ("authn", "level", "principal"); the reason it is refused,
    // empty when taken.
    std::string Set(const std::string &field, const std::string &value);
    // "Kerberos at integrity to host/{node}", "unauthenticated".
    std::string Describe() const;
    // What a delivery to `host` carries; null when deliveries go unauthenticated.
    std::shared_ptr<const rpc::BindingSecurity> ForSubscriber(const std::string &host,
                                                             std::shared_ptr<rpc::SecurityMechanism> mechanism) const;
};

// Makes the provider's Kerberos client credentials those of its keytab, unless the
// environment already names a credential cache or a client keytab: a line for the log.
std::string UseServiceKeysForDeliveries(const std::string &keytab);

} // namespace dmi::provider
