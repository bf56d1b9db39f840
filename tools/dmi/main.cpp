// dmi: browse and change the management information of DMI service providers.
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "library_version.h"
#include "status_names.h"

namespace {

using namespace dmi::cli;

// The runtime reads its timeouts from the environment at its first use, which is in a
// command: this runs once parsing is done, before any command.
void ApplyTimeout(unsigned milliseconds) {
    if (milliseconds == 0) return;
    std::string text = std::to_string(milliseconds);
    setenv("DMI_RPC_CONNECT_TIMEOUT_MS", text.c_str(), 1);
    setenv("DMI_RPC_CALL_TIMEOUT_MS", text.c_str(), 1);
}

// The innermost command given; its first stray word, if it needed a subcommand, is an
// unknown one.
int ReportUnknownCommand(const CLI::App &app) {
    const CLI::App *at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    std::vector<std::string> stray = app.remaining(true);
    if (at->get_require_subcommand_min() == 0 || stray.empty() || stray.front().rfind("-", 0) == 0) return 0;
    std::cerr << "dmi: " << UnknownCommand(*at, stray.front()).what() << '\n';
    return 2;
}

// The library's stubs trace every call when DMI_TRACE is set at their first call.
void ApplyTrace(bool trace) {
    if (trace) setenv("DMI_TRACE", "1", 1);
}

struct GlobalSettings {
    unsigned timeout = 0;
    bool trace = false;
};

void AddGlobalOptions(CLI::App &app, Context &context, GlobalSettings &settings) {
    app.add_option("--node", context.connection.node,
                   "Address of the provider: host, or host[endpoint]")->capture_default_str();
    app.add_option("--transport", context.connection.transport,
                   "RPC protocol sequence: ncacn_ip_tcp or ncalrpc")->capture_default_str();
    app.add_option("--timeout", settings.timeout, "Longest wait in milliseconds to connect and for each call")
        ->check(CLI::Range(1u, 24u * 3600 * 1000));
    app.add_flag("--json", context.output.json, "Print JSON instead of tables");
    app.add_flag("-v,--verbose", context.connection.verbose, "Tell each step of reaching the provider on stderr");
    app.add_flag("--trace", settings.trace,
                 "Print every request and reply of every call, sent or received, as records on stderr");
    app.set_version_flag("--version", [] { return VersionText(); }, "Show the browser's and the library's versions");
}

} // namespace

int main(int argc, char **argv) {
    Context context;
    GlobalSettings settings;
    CLI::App app{"Browse and change the management information of a DMI service provider.\n"
                 "Without --node it talks to the provider on this host; DMI_NODE and DMI_TRANSPORT\n"
                 "set other defaults.",
                 "dmi"};
    app.require_subcommand(1);
    app.fallthrough();
    AddGlobalOptions(app, context, settings);
    app.parse_complete_callback([&settings] {
        ApplyTimeout(settings.timeout);
        ApplyTrace(settings.trace);
    });

    AddInfoCommands(app, context);
    AddListingCommands(app, context);
    AddDatabaseCommands(app, context);
    AddDataCommands(app, context);
    AddWatchCommand(app, context);
    AddHelpCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (int code = ReportUnknownCommand(app)) return code;
        return app.exit(e) == 0 ? 0 : 2; // help is a success; any other parse error is usage
    } catch (const DmiFailure &e) {
        std::cerr << "dmi: " << e.what() << '\n';
        for (const std::string &cause : e.causes()) std::cerr << "dmi: " << cause << '\n';
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "dmi: " << e.what() << '\n';
        return 2;
    }
    return 0;
}
