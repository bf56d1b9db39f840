/*
 * Turns the command line into an Options value. CLI11 writes most values straight into the struct,
 * while the log level, the watch mode and the foreground flag go through locals that are checked
 * or converted after the parse. Whenever nothing is returned, the exit code has been set first.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <map>

namespace dmi::epmapper {

std::optional<Options> parseOptions(int argc, char **argv, int &exitCode) {
    // The struct's initial values are the defaults. An option that is not given leaves its field
    // alone, and capture_default_str copies the value held at that moment into the help text, so
    // defaults must be set before the options are added.
    Options o;
    CLI::App app{"dmi-epmapper: the DCE/RPC endpoint mapper of this host"};
    // Needed just to detect the conflict with --daemon, since staying in the foreground is the
    // default.
    bool foreground = false;
    std::string level = "info";
    bool procFallback = false;
    // Kept as text because "none" is a valid value; the port is not checked during the parse.
    app.add_option("--port", o.tcpPort, "TCP port, 0 to let the system choose, none for no TCP")->capture_default_str();
    app.add_option("--listen", o.tcpListen,
                   "TCP address: *, loopback or one address (default: DMI_RPC_TCP_LISTEN, else *)");
    app.add_option("--local-dir", o.localDirectory, "directory of the local socket (default: DMI_RPC_LOCAL_DIR, else the runtime's)");
    app.add_option("--socket-name", o.socketName, "name of the local socket")->capture_default_str();
    app.add_flag("--daemon,-d", o.daemon, "detach and log to syslog");
    app.add_flag("--foreground,-f", foreground, "stay in the foreground and log to stderr (the default)");
    app.add_option("--pid-file", o.pidFile, "write the daemon's pid here");
    app.add_option("--port-file", o.portFile, "write the TCP port here once listening");
    app.add_option("--log-level", level, "error, warning, info or debug")
        ->check(CLI::IsMember({"error", "warning", "info", "debug"}))
        ->capture_default_str();
    app.add_option("--max-entries", o.limits.maxEntries, "entries the map holds at most")->capture_default_str();
    app.add_option("--max-handles", o.limits.maxHandles, "lookup handles open at once at most")->capture_default_str();
    app.add_option("--max-entries-per-user", o.limits.maxEntriesPerUser,
                   "entries one user other than root holds at most (0: a sixteenth of --max-entries)")
        ->capture_default_str();
    app.add_flag("--watch-by-proc", procFallback, "watch registering processes through /proc instead of pidfds");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for help arrives here too, as CLI11 throws for it. exit prints the help and
        // returns 0, or prints the error and returns a nonzero code.
        exitCode = app.exit(e);
        return std::nullopt;
    }
    if (foreground && o.daemon) {
        std::fprintf(stderr, "--daemon and --foreground exclude each other\n");
        exitCode = 2;
        return std::nullopt;
    }
    static const std::map<std::string, rpc::epm::LogLevel> kLevels{{"error", rpc::epm::LogLevel::Error},
                                                                   {"warning", rpc::epm::LogLevel::Warning},
                                                                   {"info", rpc::epm::LogLevel::Info},
                                                                   {"debug", rpc::epm::LogLevel::Debug}};
    // at cannot throw: the IsMember check admits just the four keys of this map, and the default
    // "info" is one of them. A new level has to be added in both places.
    o.logLevel = kLevels.at(level);
    if (procFallback) o.watchMode = rpc::epm::ProcessWatch::Mode::ProcStat;
    exitCode = 0;
    return o;
}

} // namespace dmi::epmapper
