// Keeps what was added or set across restarts, in an SQLite file: each component added from
// MIF as the MIF text of its current content, the stored groups of built-in components as
// a group file, and the MIF text of each added language.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dmi/dmi.h"

struct sqlite3;

namespace dmi::provider {

struct StoredComponent {
    enum class Kind { kComponent, kBuiltInGroups };
    DmiId id = 0;
    Kind kind = Kind::kComponent;
    std::string sourceFile;
    std::string mif;
};

struct StoredLanguage {
    DmiId compId = 0;
    std::string language;
    std::string mif;
};

class Store {
public:
    // Null, with `*error` set, when the file can't be opened or set up.
    static std::unique_ptr<Store> Open(const std::string &path, std::string *error);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    bool SaveComponent(const StoredComponent &component);
    bool DeleteComponent(DmiId id); // its languages too
    bool SaveLanguage(const StoredLanguage &language);
    bool DeleteLanguage(DmiId compId, const std::string &language);

    bool LoadComponents(std::vector<StoredComponent> *components);
    bool LoadLanguages(std::vector<StoredLanguage> *languages);

    const std::string &lastError() const { return lastError_; }

private:
    explicit Store(sqlite3 *db) : db_(db) {}
    bool Run(const char *sql, const std::vector<std::string> &texts, const std::vector<long long> &numbers);

    sqlite3 *db_;
    std::string lastError_;
};

} // namespace dmi::provider
