// A real Kerberos realm for tests: a database, a krb5kdc on a free loopback port (TCP and
// UDP), keytabs and credential caches, all in a temporary folder that goes away with the
// fixture, the KDC with it. Construction throws, with the KDC's log, when the realm cannot
// be made or the KDC does not answer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace dmi::test {

class KdcFixture {
public:
    static constexpr const char *kRealm = "DMI.TEST";
    static constexpr const char *kNtlmDomain = "DMITEST";
    // Users alice and bob, and the service "host/localhost", are made at construction.
    KdcFixture();
    ~KdcFixture();
    KdcFixture(const KdcFixture &) = delete;
    KdcFixture &operator=(const KdcFixture &) = delete;

    const std::string &directory() const { return directory_; }
    int port() const { return port_; }
    std::string Principal(const std::string &name) const { return name + "@" + kRealm; }
    std::string Password(const std::string &user) const { return passwords_.at(user); }
    // The service's keytab (what an acceptor reads) and a user's (for kinit -k).
    std::string ServiceKeytab() const { return directory_ + "/service.keytab"; }
    std::string UserKeytab(const std::string &user) const { return directory_ + "/" + user + ".keytab"; }
    // DOMAIN:user:password lines for gss-ntlmssp, one per user.
    std::string NtlmUserFile() const { return directory_ + "/ntlm_users"; }

    // A credential cache of `user` with a ticket-granting ticket of `lifetime`; its path.
    std::string Kinit(const std::string &user, std::chrono::seconds lifetime = std::chrono::hours(1));
    // Adds a principal with a random key (no keytab) or a password.
    void AddPrincipal(const std::string &name, const std::string &password = "");
    // Writes a keytab of `principal` to `path` (its key changes unless keepKey).
    void ExportKeytab(const std::string &principal, const std::string &path, bool keepKey = true);

    // What a process needs to use this realm: KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5_KTNAME,
    // NTLM_USER_FILE and, when given, KRB5CCNAME.
    std::map<std::string, std::string> Environment(const std::string &ccache = "") const;
    // What a sanitized child that makes NTLM contexts needs besides: gss-ntlmssp leaks a
    // little with each, and only the slow unwinder reaches its frames through libcrypto's.
    std::map<std::string, std::string> SanitizedChildEnvironment() const;

private:
    void WriteConfig();
    void CreateRealm();
    void StartKdc();
    void StopKdc();
    void Run(const std::vector<std::string> &argv, const std::string &input = "");
    std::string Log() const;

    std::string directory_;
    int port_ = 0;
    pid_t kdc_ = -1;
    std::map<std::string, std::string> passwords_;
};

// Sets environment variables for its lifetime and puts back what was there.
class EnvironmentScope {
public:
    explicit EnvironmentScope(const std::map<std::string, std::string> &values);
    ~EnvironmentScope();
    EnvironmentScope(const EnvironmentScope &) = delete;
    EnvironmentScope &operator=(const EnvironmentScope &) = delete;
    void Set(const std::string &name, const std::string &value);

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

} // namespace dmi::test
