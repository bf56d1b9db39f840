#include "provider/policy.h"

namespace dmi::provider {

std::string DescribeRights(Rights rights) {
    std::vector<std::string> names;
    if (rights & kRead) names.push_back("read");
    if (rights & kChange) names.push_back("change");
    if (rights & kSubscribe) names.push_back("subscribe");
    if (names.empty()) return "nothing";
    std::string text = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) text += (i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

bool Grantee::Matches(const Caller &caller) const {
    switch (kind) {
    // A caller who authenticates keeps what it would have had without.
    case Kind::kAnonymous: return !caller.local;
    case Kind::kLocal: return caller.local.has_value();
    case Kind::kUid: return caller.local && caller.local->uid == id;
    case Kind::kGid: return caller.InGroup(id);
    case Kind::kPrincipal: return caller.protectedPrincipal() && caller.principal == name;
    case Kind::kRealm: {
        if (!caller.protectedPrincipal()) return false;
        const std::size_t at = caller.principal.rfind('@');
        return at != std::string::npos && at > 0 && caller.principal.compare(at + 1, std::string::npos, name) == 0;
    }
    }
    return false;
}

Policy Policy::Default(uid_t self) {
    Policy policy;
    policy.Grant(kRead, {Grantee::Kind::kAnonymous});
    policy.Grant(kRead, {Grantee::Kind::kLocal});
    policy.Grant(kAllRights, {Grantee::Kind::kUid, 0});
    if (self != 0) policy.Grant(kAllRights, {Grantee::Kind::kUid, self});
    return policy;
}

Policy Policy::Open() {
    Policy policy;
    policy.Grant(kAllRights, {Grantee::Kind::kAnonymous});
    policy.Grant(kAllRights, {Grantee::Kind::kLocal});
    return policy;
}

void Policy::Grant(Rights rights, Grantee grantee) {
    // Every change and subscription starts with a registration, which is a read.
    if (rights & (kChange | kSubscribe)) rights = rights | kRead;
    grants_.emplace_back(std::move(grantee), rights);
    everyone_ = Of(Grantee::Kind::kAnonymous) & Of(Grantee::Kind::kLocal);
}

Rights Policy::Of(Grantee::Kind kind) const {
    Rights rights = kNoRights;
    for (const auto &[grantee, granted] : grants_) {
        if (grantee.kind == kind) rights = rights | granted;
    }
    return rights;
}

Rights Policy::Granted(const Caller &caller) const {
    Rights rights = kNoRights;
    for (const auto &[grantee, granted] : grants_) {
        if (grantee.Matches(caller)) rights = rights | granted;
    }
    return rights;
}

} // namespace dmi::provider
