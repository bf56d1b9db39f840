// dmi: browse and change the management information of DMI service providers.
#include <iostream>

#include "commands.h"
#include "status_names.h"

int main(int argc, char **argv) {
    using namespace dmi::cli;
    Context context;
    CLI::App app{"Browse and change the management information of a DMI service provider.\n"
                 "Without --node it talks to the provider on this host; DMI_NODE and DMI_TRANSPORT\n"
                 "set other defaults.",
                 "dmi"};
    app.require_subcommand(1);
    app.fallthrough();
    app.add_option("--node", context.connection.node,
                   "Address of the provider: host, or host[endpoint]")->capture_default_str();
    app.add_option("--transport", context.connection.transport,
                   "RPC protocol sequence: ncacn_ip_tcp or ncalrpc")->capture_default_str();
    app.add_flag("--json", context.output.json, "Print JSON instead of tables");

    AddInfoCommands(app, context);
    AddListingCommands(app, context);
    AddDatabaseCommands(app, context);
    AddDataCommands(app, context);
    AddWatchCommand(app, context);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : 2; // help is a success; any other parse error is usage

    } catch (const DmiFailure &e) {
        std::cerr << "dmi: " << e.what() << '\n';
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "dmi: " << e.what() << '\n';
        return 2;
    }
    return 0;
}
