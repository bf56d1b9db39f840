// Registrations this process keeps in the endpoint map of this host. The map lives in the
// mapper's memory only, so a mapper that restarts has forgotten them: every kept
// registration is made again at a mapper that started since it was last made.
//
// No thread of its own: the process's RPC server runs the check on its loop thread once a
// second while it listens. The check is one stat() of the mapper's local socket; a socket of
// another inode or change time than the one a registration was made at is a mapper that
// started since, and only then is the mapper called (with a short deadline, as accepts wait
// for it). Re-registering is harmless when it was the same mapper: an equal entry of the
// same process is kept once.
#pragma once

#include "platform/epm/mapper_client.h"

#include <functional>

namespace dmi::rpc::epm {

enum class KeepWhen {
    Registered, // kept only when the registration succeeds now
    Always,     // kept even when no mapper takes it now: made when one starts
};

// Registers (as RegisterEndpoints) and keeps the registration until ForgetEndpoints.
RpcStatus KeepEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                        std::span<const Uuid> objects, std::string_view annotation, bool replace,
                        KeepWhen when = KeepWhen::Registered);
// Stops keeping the registration, then unregisters it (as UnregisterEndpoints).
RpcStatus ForgetEndpoints(const rpc::SyntaxId &iface, std::span<const ServerEndpoint> endpoints,
                          std::span<const Uuid> objects);

// Told of each registration made again (status 0) and of each failure to make one again
// (once per mapper), with a text for a log; called on the server's loop thread.
using KeptRegistrationReport = std::function<void(RpcStatus status, const std::string &text)>;
void SetKeptRegistrationReport(KeptRegistrationReport report);

} // namespace dmi::rpc::epm
