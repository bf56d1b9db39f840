#include "kdc_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace dmi::test {
namespace {

std::string RandomSecret() {
    std::ifstream in("/dev/urandom", std::ios::binary);
    unsigned char raw[12];
    in.read(reinterpret_cast<char *>(raw), sizeof raw);
    static const char digits[] = "0123456789abcdef";
    std::string s = "Pw-";
    for (unsigned char c : raw) s += {digits[c >> 4], digits[c & 15]};
    return s;
}

// A socket of `type` bound to 127.0.0.1:port; -1 when the port is taken.
int BindLoopback(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// A port that is free for both TCP and UDP on loopback.
int FreePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = BindLoopback(SOCK_STREAM, 0);
        if (tcp < 0) break;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len);
        int port = ntohs(a.sin_port);
        int udp = BindLoopback(SOCK_DGRAM, port);
        close(tcp);
        if (udp >= 0) {
            close(udp);
            return port;
        }
    }
    throw std::runtime_error("KdcFixture: no free loopback port");
}

bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("KdcFixture: cannot write " + path);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment of this process with `extra` put over it, as execve wants it.
class Envp {
public:
    explicit Envp(const std::map<std::string, std::string> &extra) {
        for (char **e = environ; *e; ++e) {
            std::string entry = *e;
            if (!extra.contains(entry.substr(0, entry.find('=')))) entries_.push_back(entry);
        }
        for (const auto &[k, v] : extra) entries_.push_back(k + "=" + v);
        for (auto &e : entries_) pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    char **get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char *> pointers_;
};

// fork and exec rather than posix_spawn, so the child dies with the test even when the
// test crashes before it can stop it.
pid_t Spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            const std::string &input, const std::string &log) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    Envp envp(env);
    const char *in = input.empty() ? "/dev/null" : input.c_str();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int i = open(in, O_RDONLY), o = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (i < 0 || o < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0) _exit(127);
        execve(args[0], args.data(), envp.get());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("KdcFixture: cannot fork for " + argv[0]);
    return pid;
}

} // namespace

KdcFixture::KdcFixture() {
    char pattern[] = "/tmp/dmi-kdc-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("KdcFixture: mkdtemp failed");
    directory_ = pattern;
    try {
        port_ = FreePort();
        WriteConfig();
        CreateRealm();
        // Another process may take the port between our look and the KDC's bind: try anew.
        for (int attempt = 1;; ++attempt) {
            try {
                StartKdc();
                break;
            } catch (const std::runtime_error &) {
                StopKdc();
                if (attempt == 3) throw;
                port_ = FreePort();
                WriteConfig();
            }
        }
    } catch (...) {
        StopKdc();
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
        throw;
    }
}

KdcFixture::~KdcFixture() {
    StopKdc();
    std::error_code ec;
    std::filesystem::remove_all(directory_, ec);
}

void KdcFixture::WriteConfig() {
    const std::string d = directory_, p = std::to_string(port_);
    WriteFile(d + "/krb5.conf", "[libdefaults]\n"
                                "  default_realm = " + std::string(kRealm) + "\n"
                                "  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                                "  dns_canonicalize_hostname = false\n  rdns = false\n"
                                "  default_ccache_name = FILE:" + d + "/default.ccache\n"
                                "  clockskew = 1\n"
                                "[realms]\n  " + kRealm + " = {\n    kdc = 127.0.0.1:" + p + "\n  }\n"
                                "[domain_realm]\n  localhost = " + kRealm + "\n");
    WriteFile(d + "/kdc.conf", "[kdcdefaults]\n"
                               "  kdc_listen = 127.0.0.1:" + p + "\n  kdc_tcp_listen = 127.0.0.1:" + p + "\n"
                               "[realms]\n  " + kRealm + " = {\n"
                               "    database_name = " + d + "/principal\n"
                               "    key_stash_file = " + d + "/stash\n"
                               "    acl_file = " + d + "/kadm5.acl\n"
                               "    max_life = 10h\n    max_renewable_life = 0\n"
                               "  }\n"
                               "[logging]\n  kdc = FILE:" + d + "/kdc.log\n");
    WriteFile(d + "/kadm5.acl", "");
}

void KdcFixture::CreateRealm() {
    Run({"/usr/sbin/kdb5_util", "-r", kRealm, "create", "-s", "-W", "-P", RandomSecret()});
    std::string script, users;
    for (const char *user : {"alice", "bob"}) {
        passwords_[user] = RandomSecret();
        script += "addprinc -pw " + passwords_[user] + " " + user + "\n";
        script += "ktadd -k " + UserKeytab(user) + " -norandkey " + user + "\n";
        users += std::string(kNtlmDomain) + ":" + user + ":" + passwords_[user] + "\n";
    }
    script += "addprinc -randkey host/localhost\nktadd -k " + ServiceKeytab() + " -norandkey host/localhost\n";
    WriteFile(directory_ + "/setup.kadmin", script);
    Run({"/usr/sbin/kadmin.local", "-r", kRealm}, directory_ + "/setup.kadmin");
    WriteFile(NtlmUserFile(), users);
}

void KdcFixture::AddPrincipal(const std::string &name, const std::string &password) {
    std::string how = password.empty() ? "-randkey" : "-pw " + password;
    Run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", "addprinc " + how + " " + name});
}

void KdcFixture::ExportKeytab(const std::string &principal, const std::string &path, bool keepKey) {
    Run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q",
         "ktadd -k " + path + (keepKey ? " -norandkey " : " ") + principal});
}

std::string KdcFixture::Kinit(const std::string &user, std::chrono::seconds lifetime) {
    std::string ccache = directory_ + "/" + user + ".ccache";
    Run({"/usr/bin/kinit", "-l", std::to_string(lifetime.count()) + "s", "-k", "-t", UserKeytab(user), "-c",
         "FILE:" + ccache, Principal(user)});
    return ccache;
}

void KdcFixture::StartKdc() {
    kdc_ = Spawn({"/usr/sbin/krb5kdc", "-n", "-r", kRealm}, Environment(), "", directory_ + "/kdc.stdout");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(port_)) {
        int status = 0;
        if (waitpid(kdc_, &status, WNOHANG) == kdc_) {
            kdc_ = -1;
            throw std::runtime_error("KdcFixture: krb5kdc exited at start\n" + Log());
        }
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("KdcFixture: krb5kdc does not answer on port " + std::to_string(port_) + "\n" + Log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void KdcFixture::StopKdc() {
    if (kdc_ <= 0) return;
    kill(kdc_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(kdc_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(kdc_, SIGKILL);
            waitpid(kdc_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kdc_ = -1;
}

void KdcFixture::Run(const std::vector<std::string> &argv, const std::string &input) {
    std::string log = directory_ + "/setup.log";
    pid_t pid = Spawn(argv, Environment(), input, log);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        throw std::runtime_error("KdcFixture: cannot run " + argv[0] + " (are krb5-kdc and krb5-user installed?)");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("KdcFixture: " + argv[0] + " failed\n" + ReadFile(log));
}

std::string KdcFixture::Log() const {
    return ReadFile(directory_ + "/kdc.stdout") + ReadFile(directory_ + "/kdc.log");
}

std::map<std::string, std::string> KdcFixture::Environment(const std::string &ccache) const {
    std::map<std::string, std::string> env = {
        {"KRB5_CONFIG", directory_ + "/krb5.conf"},
        {"KRB5_KDC_PROFILE", directory_ + "/kdc.conf"},
        {"KRB5_KTNAME", "FILE:" + ServiceKeytab()},
        {"NTLM_USER_FILE", NtlmUserFile()},
    };
    if (!ccache.empty()) env["KRB5CCNAME"] = "FILE:" + ccache;
    return env;
}

std::map<std::string, std::string> KdcFixture::SanitizedChildEnvironment() const {
    const std::string suppressions = directory_ + "/lsan.supp";
    std::ofstream(suppressions) << "leak:gssntlmssp.so\n";
    const char *asan = getenv("ASAN_OPTIONS");
    return {{"LSAN_OPTIONS", "suppressions=" + suppressions},
            {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"}};
}

EnvironmentScope::EnvironmentScope(const std::map<std::string, std::string> &values) {
    for (const auto &[k, v] : values) Set(k, v);
}

void EnvironmentScope::Set(const std::string &name, const std::string &value) {
    if (!saved_.contains(name)) {
        const char *old = getenv(name.c_str());
        saved_[name] = {old != nullptr, old ? old : ""};
    }
    setenv(name.c_str(), value.c_str(), 1);
}

EnvironmentScope::~EnvironmentScope() {
    for (const auto &[k, v] : saved_) {
        if (v.first) setenv(k.c_str(), v.second.c_str(), 1);
        else unsetenv(k.c_str());
    }
}

} // namespace dmi::test
