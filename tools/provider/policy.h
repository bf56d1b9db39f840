// Who may read, change and subscribe at this provider: each right granted to a list of
// callers. The file format and the default are in docs/operations.md ("Who may change what").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "provider/caller.h"
#include "provider/delivery_security.h"

namespace dmi::provider {

// A set of rights. Read is every call that changes nothing; change is setting an attribute
// and adding or deleting a row, component, group or language; subscribe is writing or
// deleting rows of the subscription and filter tables, which make the provider connect out.
// Change and subscribe bring read with them.
enum Rights : std::uint8_t { kNoRights = 0, kRead = 1, kChange = 2, kSubscribe = 4, kAllRights = 7 };

inline Rights operator|(Rights a, Rights b) { return static_cast<Rights>(unsigned(a) | unsigned(b)); }
inline Rights operator&(Rights a, Rights b) { return static_cast<Rights>(unsigned(a) & unsigned(b)); }

// "read and change", "nothing".
std::string DescribeRights(Rights rights);

// One entry of a right's list.
struct Grantee {
    enum class Kind { kAnonymous, kLocal, kUid, kGid, kPrincipal, kRealm };
    Kind kind;
    std::uint32_t id = 0; // uid or gid
    std::string name;     // principal, or the realm of "*@REALM"

    bool Matches(const Caller &caller) const;
};

class Policy {
public:
    // Without a policy file: everyone reads; root and the provider's own user, on the local
    // socket, also change and subscribe.
    static Policy Default(uid_t self);
    // Everyone everything, as before there was a policy.
    static Policy Open();

    void Grant(Rights rights, Grantee grantee);
    Rights Granted(const Caller &caller) const;
    // What every caller has, whoever it is: the calls that need no more are served without
    // finding out who makes them.
    Rights everyone() const { return everyone_; }
    // How deliveries to subscribers authenticate: unauthenticated unless the file says.
    const DeliverySecurity &delivery() const { return delivery_; }
    DeliverySecurity &delivery() { return delivery_; }

private:
    Rights Of(Grantee::Kind kind) const;

    std::vector<std::pair<Grantee, Rights>> grants_;
    Rights everyone_ = kNoRights;
    DeliverySecurity delivery_;
};

} // namespace dmi::provider
