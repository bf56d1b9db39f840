#include "platform/rpc/process_security.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>

#include "platform/rpc/gss_security.h"

namespace dmi::rpc {
namespace {

bool IsLoopbackAddress(const std::string &host) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ntohl(v4.s_addr) >> 24 == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The name the resolver gives this host (/etc/hosts, DNS), else its host name.
std::string CanonicalHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    addrinfo hints{}, *list = nullptr;
    hints.ai_flags = AI_CANONNAME;
    std::string canonical = name;
    if (::getaddrinfo(name, nullptr, &hints, &list) == 0) {
        if (list && list->ai_canonname && *list->ai_canonname) canonical = list->ai_canonname;
        ::freeaddrinfo(list);
    }
    return canonical;
}

} // namespace

std::shared_ptr<SecurityMechanism> ProcessMechanism(const std::string &keytab) {
    static std::mutex mutex;
    static std::shared_ptr<SecurityMechanism> mechanism;
    static std::string mechanismKeytab;
    std::lock_guard g(mutex);
    if (!mechanism || mechanismKeytab != keytab) {
        mechanism = std::make_shared<GssMechanism>(keytab);
        mechanismKeytab = keytab;
    }
    return mechanism;
}

std::string DefaultServerPrincipal(const BindingAddress &address) {
    const std::string &host = address.host;
    bool thisHost = address.protseq == Protseq::Local || host.empty() || strcasecmp(host.c_str(), "localhost") == 0 ||
                    IsLoopbackAddress(host);
    if (!thisHost) return "host/" + host;
    static const std::string canonical = CanonicalHostName();
    return "host/" + canonical;
}

std::shared_ptr<const BindingSecurity> BindingSecurityFor(const BindingAddress &address, const Settings &settings,
                                                          AuthnType type, AuthnLevel level,
                                                          const std::string &principal) {
    if (type == AuthnType::None || level == AuthnLevel::None) return nullptr;
    ClientSecurity asked{type, level, principal};
    if (asked.serverPrincipal.empty()) asked.serverPrincipal = settings.serverPrincipal;
    if (asked.serverPrincipal.empty()) asked.serverPrincipal = DefaultServerPrincipal(address);
    return std::make_shared<const BindingSecurity>(BindingSecurity{std::move(asked), ProcessMechanism(settings.keytab)});
}

ServerSecurity ServerSecurityFor(const Settings &settings) {
    return {ProcessMechanism(settings.keytab), settings.authnRequired, true};
}

} // namespace dmi::rpc
