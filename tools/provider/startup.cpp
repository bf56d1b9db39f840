#include "provider/startup.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>

#include "provider/file_data.h"
#include "provider/languages.h"
#include "provider/machine_data.h"
#include "provider/mif_parser.h"
#include "provider/operations.h"
#include "provider/provider_component.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

void Report(std::vector<std::string> *log, const std::string &what, const std::vector<std::string> &errors) {
    for (const std::string &error : errors) log->push_back(what + ": " + error);
}

// Stored groups of a built-in component take the place of those it was built with.
void MergeStoredGroups(Component &target, Component stored, std::vector<std::string> *log) {
    for (Path &path : stored.paths) {
        if (!FindPath(target, path.name)) target.paths.push_back(std::move(path));
    }
    for (auto &[id, group] : stored.groups) {
        auto existing = target.groups.find(id);
        if (existing != target.groups.end() && !existing->second.stored) {
            log->push_back("stored component " + std::to_string(target.id) + ": group " + std::to_string(id) +
                           " is built in and was not replaced");
            continue;
        }
        if (existing != target.groups.end()) group.removable = existing->second.removable;
        target.groups.insert_or_assign(id, std::move(group));
    }
}

void LoadStore(Database &database, std::vector<std::string> *log) {
    Store *store = database.store();
    std::vector<StoredComponent> components;
    std::vector<StoredLanguage> languages;
    if (!store->LoadComponents(&components) || !store->LoadLanguages(&languages)) {
        log->push_back("store: " + store->lastError());
    }
    // The store's texts are the provider's own writing of content already within the bounds
    // of rows and attributes, and grow past the bound of a text a caller sends as rows are
    // added; only that bound is lifted.
    Limits limits = database.limits();
    limits.mifBytes = std::numeric_limits<std::size_t>::max();
    database.Write([&](Database::Change &change) {
        for (StoredComponent &stored : components) {
            std::string what = "stored component " + std::to_string(stored.id);
            bool builtIn = stored.kind == StoredComponent::Kind::kBuiltInGroups;
            MifResult parsed = ParseMif(stored.mif, builtIn ? MifKind::kGroups : MifKind::kComponent, limits);
            if (!parsed.errors.empty()) {
                Report(log, what, parsed.errors);
                continue;
            }
            const Component *existing = change.Find(stored.id);
            if (builtIn) {
                if (!existing || !existing->builtIn()) {
                    log->push_back(what + ": no such built-in component");
                    continue;
                }
                Component next = *existing;
                MergeStoredGroups(next, std::move(parsed.component), log);
                change.Install(std::move(next));
                continue;
            }
            if (existing || stored.id < kFirstAddedComponentId) {
                log->push_back(what + ": the id belongs to another component");
                continue;
            }
            parsed.component.id = stored.id;
            parsed.component.origin = Origin::kMif;
            parsed.component.sourceFile = stored.sourceFile;
            change.Install(std::move(parsed.component));
        }
        for (StoredLanguage &stored : languages) {
            std::string what = "stored language \"" + stored.language + "\" of component " + std::to_string(stored.compId);
            const Component *existing = change.Find(stored.compId);
            MifResult parsed = ParseMif(stored.mif, MifKind::kComponent, limits);
            std::vector<std::string> errors = parsed.errors;
            std::optional<Translation> translation;
            if (existing && errors.empty()) translation = TranslationOf(*existing, parsed.component, stored.mif, &errors);
            if (!existing || !translation) {
                Report(log, what, existing ? errors : std::vector<std::string>{"no such component"});
                continue;
            }
            Component next = *existing;
            next.translations.insert_or_assign(stored.language, std::move(*translation));
            change.Install(std::move(next));
        }
        return status::kOk;
    });
}

bool IsMifName(const std::string &name) {
    if (name.size() < 5 || name[0] == '.') return false;
    std::string tail = name.substr(name.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".mif";
}

void LoadMifDirectory(Database &database, const std::filesystem::path &directory, std::vector<std::string> *log) {
    std::set<std::string> installed = database.Read([](const auto &all) {
        std::set<std::string> names;
        for (const auto &[id, component] : all) {
            if (!component.sourceFile.empty()) names.insert(component.sourceFile);
        }
        return names;
    });
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (IsMifName(name)) names.push_back(name);
    }
    if (error) log->push_back(directory.string() + ": " + error.message());
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (installed.count(name)) continue;
        DmiString text{static_cast<DmiUnsigned>(name.size()), const_cast<char *>(name.data())};
        DmiFileDataInfo entry{DMI_MIF_FILE_NAME, &text};
        DmiFileDataList list{1, &entry};
        std::string mif;
        std::string problem;
        if (ReadFileData(&list, {{}, {DMI_MIF_FILE_NAME}}, directory, database.limits().mifBytes, &mif, &problem) !=
            status::kOk) {
            log->push_back(name + ": " + problem);
            continue;
        }
        DmiId id = 0;
        std::vector<std::string> errors;
        DmiErrorStatus result = InstallComponentMif(database, mif, name, &id, &errors);
        Report(log, name, errors);
        if (result != status::kOk && errors.empty()) log->push_back(name + ": not installed, status " + std::to_string(result));
    }
}

} // namespace

std::unique_ptr<Database> StartDatabase(const ProviderSettings &settings, std::vector<std::string> *log) {
    std::unique_ptr<Store> store;
    if (!settings.storePath.empty()) {
        std::string error;
        store = Store::Open(settings.storePath.string(), &error);
        if (!store) {
            log->push_back(settings.storePath.string() + ": " + error);
            return nullptr;
        }
    }
    auto database = std::make_unique<Database>(settings.limits, std::move(store), settings.fileDirectory);
    std::int64_t now = std::time(nullptr);
    database->Write([&](Database::Change &change) {
        change.Install(BuildProviderComponent(now));
        for (Component &component : BuildMachineComponents(settings.machineRoot, now)) change.Install(std::move(component));
        return status::kOk;
    });
    if (database->store()) LoadStore(*database, log);
    if (!settings.mifDirectory.empty()) LoadMifDirectory(*database, settings.mifDirectory, log);
    return database;
}

} // namespace dmi::provider
