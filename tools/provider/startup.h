// The database a provider starts with: its own component, this machine's components, what
// the store kept, and the MIF files of the MIF folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "provider/database.h"
#include "provider/limits.h"

namespace dmi::provider {

struct ProviderSettings {
    std::filesystem::path machineRoot = "/";  // where the machine's /sys, /proc and /etc are
    std::filesystem::path mifDirectory;       // its *.mif files are installed at start; empty: none
    std::filesystem::path fileDirectory;      // the only folder *_NAME file data may name files in
    std::filesystem::path storePath;          // SQLite file; empty: nothing outlives the process
    Limits limits;
};

// Null, with the reason in `log`, only when the store can't be opened. What could not be
// loaded (a stored component, a MIF file) is left out and told in `log`.
std::unique_ptr<Database> StartDatabase(const ProviderSettings &settings, std::vector<std::string> *log);

} // namespace dmi::provider
