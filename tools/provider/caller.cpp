#include "provider/caller.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "platform/rpc/authn_words.h"

namespace dmi::provider {
namespace {

std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd *found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found ? std::string(found->pw_name) : std::string();
}

std::vector<gid_t> GroupsOf(const std::string &name, gid_t gid) {
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0 && groups.size() < 65536) {
        groups.resize(std::max<std::size_t>(static_cast<std::size_t>(count), groups.size() * 2));
        count = static_cast<int>(groups.size());
    }
    groups.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), groups.size()));
    return groups;
}

} // namespace

bool Caller::InGroup(gid_t gid) const {
    return local &&
           (local->gid == gid || std::find(local->groups.begin(), local->groups.end(), gid) != local->groups.end());
}

std::string Caller::Describe() const {
    std::string text;
    if (!principal.empty()) text = principal + " (" + rpc::AuthnLevelName(level) + ")" + (local ? " as " : " at ");
    if (!local) return text.empty() ? "anonymous at " + address : text + address;
    const std::string uid = std::to_string(local->uid);
    return text + (local->name.empty() ? "local uid " + uid : "local user " + local->name + " (uid " + uid + ")");
}

LocalUser Accounts::Ask(uid_t uid, gid_t gid) {
    LocalUser user{uid, gid, UserName(uid), {}};
    if (!user.name.empty()) user.groups = GroupsOf(user.name, gid);
    return user;
}

LocalUser Accounts::Find(uid_t uid, gid_t gid) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(uid);
        if (it != entries_.end() && it->second.user.gid == gid && now - it->second.asked < lifetime_)
            return it->second.user;
    }
    // Asked outside the lock: the user database may be a directory service that takes its time.
    LocalUser user = Ask(uid, gid);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.count(uid)) entries_.clear();
    entries_.insert_or_assign(uid, Entry{user, now});
    return user;
}

Caller IdentifyCaller(const rpc::ServerCall &call, Accounts &accounts) {
    Caller caller{call.clientAddress(), call.clientPrincipal(), call.authnLevel(), std::nullopt};
    if (call.clientUid())
        caller.local = accounts.Find(*call.clientUid(), call.clientGid().value_or(static_cast<gid_t>(-1)));
    return caller;
}

} // namespace dmi::provider
