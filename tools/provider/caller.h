// Who makes a call, as the provider's access policy and its log see it: the verified name
// and protection level of an authenticated connection, the user and groups of a caller on
// the local socket, and the network address of everyone else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rpc/dispatch.h"

namespace dmi::provider {

struct LocalUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;          // empty when the user database does not know the uid
    std::vector<gid_t> groups; // the supplementary groups of the user database
};

struct Caller {
    std::string address;
    std::string principal; // verified; empty when the connection did not authenticate
    rpc::AuthnLevel level = rpc::AuthnLevel::None;
    std::optional<LocalUser> local; // on the local socket only

    // A principal vouches for the calls only when each of their PDUs is protected: at
    // connect level the name was verified once, and the calls that follow could come from
    // anyone on the path.
    bool protectedPrincipal() const { return !principal.empty() && level > rpc::AuthnLevel::Connect; }
    bool InGroup(gid_t gid) const;
    // "alice@EXAMPLE.ORG (integrity)", "local user alice (uid 1000)", "anonymous at 10.0.0.5".
    std::string Describe() const;
};

// The user database of the system, asked again for a user after `lifetime`, so that a
// change of membership takes effect without a restart and a flood of calls does not ask
// it once per call.
class Accounts {
public:
    explicit Accounts(std::chrono::steady_clock::duration lifetime = std::chrono::seconds(10),
                      std::size_t capacity = 1024)
        : lifetime_(lifetime), capacity_(capacity) {}

    LocalUser Find(uid_t uid, gid_t gid);

private:
    struct Entry {
        LocalUser user;
        std::chrono::steady_clock::time_point asked;
    };
    static LocalUser Ask(uid_t uid, gid_t gid);

    const std::chrono::steady_clock::duration lifetime_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<uid_t, Entry> entries_;
};

Caller IdentifyCaller(const rpc::ServerCall &call, Accounts &accounts);

} // namespace dmi::provider
