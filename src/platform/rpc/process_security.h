// Authentication as the settings ask for it (DMI_RPC_AUTHN and the rest, docs/rpc-runtime.md):
// the process's one GSS-API mechanism, what a binding asks of its server, and what the
// process's server requires of its callers.
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/binding.h"
#include "platform/rpc/server.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {

// The mechanism every binding and server of this process shares; a server's contexts take
// their keys from `keytab` ("" = GSS-API's own). The same one as long as the keytab is.
std::shared_ptr<SecurityMechanism> ProcessMechanism(const std::string &keytab);

// "host/<node>": the node of `address` as written, except that this host (the local socket,
// no host, "localhost", a loopback address) is named by its canonical name.
std::string DefaultServerPrincipal(const BindingAddress &address);

// What a binding to `address` asks for under `settings`: null when they ask for no
// authentication. `principal` empty: the settings', else DefaultServerPrincipal.
std::shared_ptr<const BindingSecurity> BindingSecurityFor(const BindingAddress &address, const Settings &settings,
                                                          AuthnType type, AuthnLevel level,
                                                          const std::string &principal = "");

// The process's server: the shared mechanism, so that it accepts every authenticated bind,
// and the settings' required level.
ServerSecurity ServerSecurityFor(const Settings &settings);

} // namespace dmi::rpc
