// dmi: browse and change the management information of DMI service providers.
#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "fleet.h"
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
    std::vector<std::string> nodes;
    std::string nodesFile;
};

// The nodes named: one is the connection's; with several, commands run on each (fleet.h).
void ApplyNodes(Context &context, const GlobalSettings &settings) {
    std::vector<std::string> nodes = settings.nodes;
    if (!settings.nodesFile.empty())
        for (std::string &node : ReadNodes(settings.nodesFile)) nodes.push_back(std::move(node));
    if (nodes.empty()) return;
    context.connection.node = nodes.front();
    if (nodes.size() > 1) context.nodes = std::move(nodes);
}

void AddGlobalOptions(CLI::App &app, Context &context, GlobalSettings &settings) {
    app.add_option("--node", settings.nodes,
                   "Address of the provider: host, or host[endpoint]; repeated, the command runs on each")
        ->allow_extra_args(false)
        ->default_str(context.connection.node);
    app.add_option("--nodes", settings.nodesFile, "File naming providers one a line ('#' starts a comment)")
        ->check(CLI::ExistingFile);
    app.add_option("--parallel", context.parallel, "Of several nodes, at most this many worked on at once")
        ->check(CLI::Range(1u, 4096u))
        ->capture_default_str();
    app.add_option("--transport", context.connection.transport,
                   "RPC protocol sequence: ncacn_ip_tcp or ncalrpc")->capture_default_str();
    app.add_option("--timeout", settings.timeout,
                   "Longest wait in milliseconds to connect and for each call, on each node")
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
                 "set other defaults. Given several nodes (--node repeated, --nodes), a command runs\n"
                 "on all of them at once and prints their output together, by node.\n"
                 "Exit status: 0 success (on every node); 1 a DMI call failed (on some node, each\n"
                 "told on stderr, then a summary); 2 a usage error.",
                 "dmi"};
    app.require_subcommand(1);
    app.fallthrough();
    AddGlobalOptions(app, context, settings);
    app.parse_complete_callback([&context, &settings] {
        ApplyNodes(context, settings);
        ApplyTimeout(settings.timeout);
        ApplyTrace(settings.trace);
    });

    AddInfoCommands(app, context);
    AddListingCommands(app, context);
    AddDatabaseCommands(app, context);
    AddDataCommands(app, context);
    AddInventoryCommand(app, context);
    AddWatchCommand(app, context);
    AddHelpCommand(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (int code = ReportUnknownCommand(app)) return code;
        return app.exit(e) == 0 ? 0 : 2; // help is a success; any other parse error is usage
    } catch (const NodesFailed &e) {
        std::cerr << "dmi: " << e.what() << '\n';
        return 1;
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
