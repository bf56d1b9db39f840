#include "platform/rpc/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <strings.h>

namespace dmi::rpc {
namespace {

// Takes only a plain decimal number filling the whole string. "64k", a sign, a leading space or an
// overflow gives nullopt, as unset does, so the caller's default stays.
std::optional<std::uint64_t> EnvNumber(const char *name) {
    const char *text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    std::uint64_t v = 0;
    std::string_view s(text);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

void ReadMillis(const char *name, Millis &into) {
    // The cap, one year, comes before the conversion because a huge unsigned value would turn
    // negative in the signed count.
    if (auto v = EnvNumber(name)) into = Millis(std::min<std::uint64_t>(*v, 24ull * 3600 * 1000 * 365));
}

struct Word {
    const char *text;
    int value;
};

constexpr Word kAuthnTypes[] = {{"none", int(AuthnType::None)},
                                {"negotiate", int(AuthnType::Spnego)},
                                {"kerberos", int(AuthnType::Kerberos)},
                                {"ntlm", int(AuthnType::Ntlm)}};
// call and packet protect each fragment as integrity does, so they are integrity here.
constexpr Word kAuthnLevels[] = {{"none", int(AuthnLevel::None)},
                                 {"connect", int(AuthnLevel::Connect)},
                                 {"call", int(AuthnLevel::Integrity)},
                                 {"packet", int(AuthnLevel::Integrity)},
                                 {"integrity", int(AuthnLevel::Integrity)},
                                 {"privacy", int(AuthnLevel::Privacy)}};

// The value of a word-valued variable; a word it does not take is noted in `s` (the first
// such problem is the one kept) and leaves `into` as it was.
template <typename T, std::size_t N>
void ReadWord(const char *name, const Word (&words)[N], std::size_t first, RpcStatus refusal, Settings &s, T &into) {
    const char *text = std::getenv(name);
    if (!text || !*text) return;
    std::string accepted;
    for (std::size_t i = first; i < N; ++i) {
        if (strcasecmp(text, words[i].text) == 0) {
            into = T(words[i].value);
            return;
        }
        accepted += std::string(accepted.empty() ? "" : i + 1 == N ? " or " : ", ") + words[i].text;
    }
    if (!s.authnProblem.empty()) return;
    s.authnProblem = std::string(name) + "=" + text + " is not a value it takes (" + accepted + ")";
    s.authnProblemStatus = refusal;
}

void ReadAuthentication(Settings &s) {
    ReadWord("DMI_RPC_AUTHN", kAuthnTypes, 0, RPC_S_UNKNOWN_AUTHN_TYPE, s, s.authn);
    ReadWord("DMI_RPC_AUTHN_LEVEL", kAuthnLevels, 1, RPC_S_UNKNOWN_AUTHN_LEVEL, s, s.authnLevel);
    ReadWord("DMI_RPC_AUTHN_REQUIRED", kAuthnLevels, 0, RPC_S_UNKNOWN_AUTHN_LEVEL, s, s.authnRequired);
    if (const char *p = std::getenv("DMI_RPC_SERVER_PRINCIPAL")) s.serverPrincipal = p;
    if (const char *k = std::getenv("DMI_RPC_KEYTAB")) s.keytab = k;
}

Settings Clamp(Settings s) {
    s.maxFragment = std::max(s.maxFragment, kSmallestFragment);
    s.maxMessage = std::max<std::size_t>(s.maxMessage, 1024);
    s.maxConnections = std::max<std::size_t>(s.maxConnections, 1);
    if (s.localDirectory.empty()) s.localDirectory = DefaultLocalDirectory();
    if (s.tcpListen.empty()) s.tcpListen = "*";
    return s;
}

std::mutex &Lock() {
    static std::mutex m;
    return m;
}

std::atomic<std::uint64_t> g_generation{1};

Settings &Current() {
    static Settings s = SettingsFromEnvironment();
    return s;
}

} // namespace

std::string DefaultLocalDirectory(const std::string &systemDirectory) {
    struct stat st{};
    if (::stat(systemDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access(systemDirectory.c_str(), W_OK | X_OK) == 0)
        return systemDirectory;
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::string(run) + "/dmi-rpc";
    return "/tmp/dmi-rpc-" + std::to_string(getuid());
}

std::string DaemonLocalDirectory(const std::string &named, const std::string &systemDirectory) {
    if (!named.empty()) return named;
    if (const char *d = std::getenv("DMI_RPC_LOCAL_DIR"); d && *d) return d;
    // chmod follows because the umask can strip bits from mkdir's mode. If the folder exists,
    // mkdir fails and its mode is left alone.
    if (::geteuid() == 0 && ::mkdir(systemDirectory.c_str(), 0755) == 0) ::chmod(systemDirectory.c_str(), 01777);
    return DefaultLocalDirectory(systemDirectory);
}

Settings SettingsFromEnvironment() {
    Settings s;
    ReadMillis("DMI_RPC_CONNECT_TIMEOUT_MS", s.connectTimeout);
    ReadMillis("DMI_RPC_CALL_TIMEOUT_MS", s.callTimeout);
    ReadMillis("DMI_RPC_IDLE_CONNECTION_MS", s.idleConnectionLifetime);
    ReadMillis("DMI_RPC_SERVER_IDLE_MS", s.serverIdleTimeout);
    if (auto v = EnvNumber("DMI_RPC_MAX_FRAGMENT")) s.maxFragment = std::uint16_t(std::min<std::uint64_t>(*v, 65535));
    if (auto v = EnvNumber("DMI_RPC_MAX_MESSAGE")) s.maxMessage = *v;
    if (auto v = EnvNumber("DMI_RPC_MAX_CONNECTIONS")) s.maxConnections = *v;
    if (auto v = EnvNumber("DMI_RPC_CALL_QUEUE")) s.callQueue = *v;
    if (const char *d = std::getenv("DMI_RPC_LOCAL_DIR")) s.localDirectory = d;
    if (const char *t = std::getenv("DMI_RPC_TCP_LISTEN")) s.tcpListen = t;
    ReadAuthentication(s);
    return Clamp(s);
}

Settings CurrentSettings() {
    std::lock_guard g(Lock());
    return Current();
}

void SetSettings(const Settings &settings) {
    std::lock_guard g(Lock());
    Current() = Clamp(settings);
    g_generation.fetch_add(1, std::memory_order_release);
}

const Settings &ThreadSettings() {
    thread_local Settings mine;
    thread_local std::uint64_t seen = 0;
    // Loaded before the copy, so a change slipping in between is at worst copied twice. Loaded
    // after it, that change could be marked seen without being copied.
    std::uint64_t now = g_generation.load(std::memory_order_acquire);
    if (now != seen) {
        mine = CurrentSettings();
        seen = now;
    }
    return mine;
}

} // namespace dmi::rpc
