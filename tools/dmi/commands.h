// The browser's subcommands, one group per file.
#pragma once

#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "session.h"

namespace dmi::cli {

void AddInfoCommands(CLI::App &app, Context &context);     // version, config, transports
void AddListingCommands(CLI::App &app, Context &context);  // components ... tree
void AddDatabaseCommands(CLI::App &app, Context &context); // add/delete component, language, group
void AddDataCommands(CLI::App &app, Context &context);     // get, set, rows
void AddInventoryCommand(CLI::App &app, Context &context); // inventory
void AddWatchCommand(CLI::App &app, Context &context);     // indications
void AddHelpCommand(CLI::App &app);                        // help [COMMAND...]

// A command name that `app` lacks, with the nearest one it has suggested.
class UnknownCommand : public std::invalid_argument {
public:
    UnknownCommand(const CLI::App &app, const std::string &name);

private:
    static std::string Message(const CLI::App &app, const std::string &name);
};

} // namespace dmi::cli
