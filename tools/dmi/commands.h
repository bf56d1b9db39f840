// The browser's subcommands, one group per file.
#pragma once

#include <CLI/CLI.hpp>

#include "session.h"

namespace dmi::cli {

void AddInfoCommands(CLI::App &app, Context &context);     // version, config, transports
void AddListingCommands(CLI::App &app, Context &context);  // components ... tree
void AddDatabaseCommands(CLI::App &app, Context &context); // add/delete component, language, group
void AddDataCommands(CLI::App &app, Context &context);     // get, set, rows
void AddWatchCommand(CLI::App &app, Context &context);     // indications

} // namespace dmi::cli
