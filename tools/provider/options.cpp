#include "provider/options.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <map>

#include "platform/rpc/authn_words.h"

namespace dmi::provider {

namespace {

// The runtime's setting of the same meaning, when the provider's own is not given.
std::string RuntimeSetting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Why options that each parsed cannot go together, or the runtime's setting they fall back on
// is none; empty when they can.
std::string Conflict(const Options &o, const std::string &authnRequired) {
    if (!rpc::AuthnLevelOf(authnRequired))
        return "DMI_RPC_AUTHN_REQUIRED=" + authnRequired + " is none of none, connect, integrity, privacy";
    if (o.open && !o.policyFile.empty()) return "--open and --policy exclude each other";
    if (o.tcpPort == "none" && o.socketName == "none")
        return "--port none and --socket-name none leave nothing to serve on";
    return "";
}

} // namespace

std::optional<Options> ParseOptions(int argc, char **argv, int &exitCode) {
    Options o;
    CLI::App app{"dmi-provider: a DMI service provider serving this machine's data"};
    std::string level = "info", mapper = "auto";
    std::string machineRoot = o.database.machineRoot, mifDir, fileDir, store;
    long long idleSeconds = o.registrationIdle.count();
    long long deliveryMs = o.deliveryTimeout.count();
    std::string authnRequired = RuntimeSetting("DMI_RPC_AUTHN_REQUIRED", "none");
    o.keytab = RuntimeSetting("DMI_RPC_KEYTAB", "");

    auto add = [&](const char *name, auto &target, const char *env, const char *help) {
        // A later option overrides an earlier one, so that wrappers can add to a command line.
        return app.add_option(name, target, help)
            ->envname(env)
            ->capture_default_str()
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    };
    add("--port", o.tcpPort, "DMI_PROVIDER_PORT", "TCP port; 0: chosen by the system; none: no TCP");
    add("--listen", o.tcpListen, "DMI_PROVIDER_LISTEN", "TCP address: *, loopback or one address (default: DMI_RPC_TCP_LISTEN, else *)");
    add("--local-dir", o.localDirectory, "DMI_PROVIDER_LOCAL_DIR", "folder of the local socket (default: DMI_RPC_LOCAL_DIR, else the runtime's)");
    add("--socket-name", o.socketName, "DMI_PROVIDER_SOCKET", "name of the local socket; none: no local socket");
    add("--endpoint-mapper", mapper, "DMI_PROVIDER_ENDPOINT_MAPPER",
        "register with the endpoint mapper: auto (when one runs), require, off")
        ->check(CLI::IsMember({"auto", "require", "off"}));
    add("--store", store, "DMI_PROVIDER_STORE", "SQLite file keeping what was added or set; none: memory only");
    add("--mif-dir", mifDir, "DMI_PROVIDER_MIF_DIR", "folder whose *.mif files are installed at start");
    add("--file-dir", fileDir, "DMI_PROVIDER_FILE_DIR", "the only folder file data may name files in");
    add("--machine-root", machineRoot, "DMI_PROVIDER_MACHINE_ROOT", "folder standing for / when reading machine data");
    add("--max-mif-bytes", o.database.limits.mifBytes, "DMI_PROVIDER_MAX_MIF_BYTES", "octets of one MIF text at most")
        ->check(CLI::Range(std::size_t{1} << 10, std::size_t{1} << 30));
    add("--max-attributes", o.database.limits.attributesPerGroup, "DMI_PROVIDER_MAX_ATTRIBUTES",
        "attributes of one group at most")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
    add("--max-rows", o.database.limits.rowsPerTable, "DMI_PROVIDER_MAX_ROWS", "rows of one table at most")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 24));
    add("--registration-idle", idleSeconds, "DMI_PROVIDER_REGISTRATION_IDLE",
        "seconds without a call after which a registration is reclaimed")
        ->check(CLI::Range(1LL, 10LL * 365 * 24 * 3600));
    add("--max-registrations", o.maxRegistrations, "DMI_PROVIDER_MAX_REGISTRATIONS", "registrations held at most")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 26));
    add("--max-registrations-per-peer", o.maxRegistrationsPerPeer, "DMI_PROVIDER_MAX_REGISTRATIONS_PER_PEER",
        "registrations one peer (a TCP address, an IPv6 /64, a local user) holds at most")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 26));
    add("--max-calls", o.maxCalls, "DMI_PROVIDER_MAX_CALLS", "calls served at once")->check(CLI::Range(1u, 1024u));
    add("--delivery-timeout", deliveryMs, "DMI_PROVIDER_DELIVERY_TIMEOUT",
        "milliseconds a subscriber may take to accept one indication")
        ->check(CLI::Range(1LL, 3600LL * 1000));
    add("--delivery-queue", o.deliveryQueue, "DMI_PROVIDER_DELIVERY_QUEUE", "indications waiting per subscriber at most")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    add("--delivery-threads", o.deliveryThreads, "DMI_PROVIDER_DELIVERY_THREADS",
        "threads that deliver indications to all subscribers")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
    add("--log-level", level, "DMI_PROVIDER_LOG_LEVEL", "error, warning, info or debug")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}));
    add("--port-file", o.portFile, "DMI_PROVIDER_PORT_FILE", "write the TCP port here once serving");
    add("--policy", o.policyFile, "DMI_PROVIDER_POLICY", "file saying who may read, change and subscribe");
    add("--keytab", o.keytab, "DMI_PROVIDER_KEYTAB",
        "keytab of the provider's service keys (default: DMI_RPC_KEYTAB, else KRB5_KTNAME, else the system's)");
    add("--authn-required", authnRequired, "DMI_PROVIDER_AUTHN_REQUIRED",
        "lowest protection of a TCP caller: none, connect, integrity, privacy (default: DMI_RPC_AUTHN_REQUIRED, else none)")
        ->check(CLI::IsMember({"none", "connect", "integrity", "privacy"}));
    app.add_flag("--open", o.open, "let every caller read, change and subscribe (no access control)")
        ->envname("DMI_PROVIDER_OPEN");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitCode = app.exit(e);
        return std::nullopt;
    }
    static const std::map<std::string, LogLevel> kLevels{
        {"error", LogLevel::kError}, {"warning", LogLevel::kWarning}, {"info", LogLevel::kInfo}, {"debug", LogLevel::kDebug}};
    static const std::map<std::string, MapperUse> kMapper{
        {"auto", MapperUse::kAuto}, {"require", MapperUse::kRequire}, {"off", MapperUse::kOff}};
    o.logLevel = kLevels.at(level);
    o.endpointMapper = kMapper.at(mapper);
    o.database.machineRoot = machineRoot;
    o.database.mifDirectory = mifDir;
    o.database.fileDirectory = fileDir;
    o.database.storePath = store == "none" ? "" : store;
    o.registrationIdle = std::chrono::seconds(idleSeconds);
    o.deliveryTimeout = std::chrono::milliseconds(deliveryMs);
    if (const std::string conflict = Conflict(o, authnRequired); !conflict.empty()) {
        std::fprintf(stderr, "dmi-provider: %s\n", conflict.c_str());
        exitCode = 2;
        return std::nullopt;
    }
    o.authnRequired = *rpc::AuthnLevelOf(authnRequired);
    exitCode = 0;
    return o;
}

} // namespace dmi::provider
