// Adding and deleting components, languages and groups.
#include <ctime>
#include <vector>

#include "provider/file_data.h"
#include "provider/languages.h"
#include "provider/mif_parser.h"
#include "provider/operations.h"
#include "provider/records.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

// Picks the status for a MIF whose parsing left errors. It reads only the flag, so it still works
// after the error list has been moved out of the result, as InstallComponentMif does.
DmiErrorStatus ParseFailure(const MifResult &parsed) {
    return parsed.unicode ? status::kUnicodeNotSupported : status::kBadSchemaDescriptionFile;
}

// The Installation attribute of the ComponentID group tells when the provider installed it.
void StampInstallation(Component &component) {
    // Group and attribute are looked up by ID, 1 and 5. When the group is absent, is a table or
    // has no row, the component is installed unstamped and no error is reported.
    auto found = component.groups.find(1);
    if (found == component.groups.end() || found->second.table() || found->second.rows.empty()) return;
    Group &group = found->second;
    std::size_t index = AttributeIndex(group, 5);
    // The index is a position in the row, not the attribute ID, so npos has to be ruled out before
    // it is used as a subscript. An attribute 5 of another type keeps what the MIF gave it.
    if (index == std::string::npos || group.attributes[index].type != MIF_DATE) return;
    group.rows[0][index] = Value::Date(TimestampOf(std::time(nullptr)));
}

// The reply's error list: the texts when there are any, else none.
void ReplyErrors(const Call &call, const std::vector<std::string> &texts, DmiStringList **errors) {
    // With no texts the pointer stays as it was, so each caller sets it to null beforehand.
    if (!texts.empty()) *errors = NewStringList(call.memory, texts);
}

// Fetches the MIF text for the three Add operations. A failure text is appended to the list when
// there is one; the status goes back unchanged, so callers test the status and not the list.
DmiErrorStatus ReadMif(const Call &call, const DmiFileDataList *fileData, const FileTypes &types,
                       std::string *text, std::vector<std::string> *errors) {
    std::string error;
    DmiErrorStatus read = ReadFileData(fileData, types, call.database.fileDirectory(),
                                       call.database.limits().mifBytes, text, &error);
    if (!error.empty()) errors->push_back(error);
    return read;
}

} // namespace

DmiErrorStatus InstallComponentMif(Database &database, std::string_view text, const std::string &sourceFile,
                                   DmiId *compId, std::vector<std::string> *errors) {
    // Parsing comes before the write, so a malformed MIF is turned down without a database change
    // being started.
    MifResult parsed = ParseMif(text, MifKind::kComponent, database.limits());
    if (!parsed.errors.empty()) {
        *errors = std::move(parsed.errors);
        return ParseFailure(parsed);
    }
    Component component = std::move(parsed.component);
    component.origin = Origin::kMif;
    component.sourceFile = sourceFile;
    StampInstallation(component);
    // The count and the free ID depend on what the database holds at this moment, so both are
    // worked out inside the change that uses them. A free ID of 0 means there is none to give.
    return database.Write([&](Database::Change &change) {
        if (change.components().size() >= change.limits().components) return status::kOutOfMemory;
        component.id = change.FreeComponentId();
        if (component.id == 0) return status::kOutOfMemory;
        // Taken before the component is moved into Commit, and after its ID is set, because the
        // caller's ID and the observers' notice are both drawn from it.
        ComponentSummary summary = SummaryOf(component);
        DmiErrorStatus committed = change.Commit(std::move(component));
        if (committed != status::kOk) return committed;
        *compId = summary.id;
        change.Tell([summary](DatabaseObserver &observer) { observer.ComponentAdded(summary); });
        return status::kOk;
    });
}

DmiErrorStatus AddComponent(const Call &call, const DmiFileDataList *fileData, DmiId *compId,
                            DmiStringList **errors) noexcept {
    // Without somewhere to put the results nothing is attempted. Past this test both outputs are
    // cleared, so a caller sees ID 0 and a null list unless something is filled in later.
    if (!compId || !errors) return status::kIllFormedCommand;
    *compId = 0;
    *errors = nullptr;
    return Guarded([&] {
        std::string text;
        std::vector<std::string> texts;
        // The first inner list holds the types that carry the MIF itself, the second those that
        // name a file; AddGroup adds its group type to each.
        DmiErrorStatus result = ReadMif(call, fileData, {{DMI_MIF_FILE_DATA}, {DMI_MIF_FILE_NAME}}, &text, &texts);
        if (result == status::kOk) result = InstallComponentMif(call.database, text, "", compId, &texts);
        ReplyErrors(call, texts, errors);
        return result;
    });
}

// Adds a translation to an existing component. The text is parsed as a whole component MIF, and
// TranslationOf then sets it against the component found, so the lookup has to happen inside the
// write.
DmiErrorStatus AddLanguage(const Call &call, const DmiFileDataList *fileData, DmiId compId,
                           DmiStringList **errors) noexcept {
    if (!errors) return status::kIllFormedCommand;
    *errors = nullptr;
    return Guarded([&] {
        std::string text;
        std::vector<std::string> texts;
        DmiErrorStatus result = ReadMif(call, fileData, {{DMI_MIF_FILE_DATA}, {DMI_MIF_FILE_NAME}}, &text, &texts);
        if (result != status::kOk) {
            ReplyErrors(call, texts, errors);
            return result;
        }
        MifResult parsed = ParseMif(text, MifKind::kComponent, call.database.limits());
        if (!parsed.errors.empty()) {
            ReplyErrors(call, parsed.errors, errors);
            return ParseFailure(parsed);
        }
        std::string language = parsed.component.language;
        result = call.database.Write([&](Database::Change &change) {
            const Component *found = change.Find(compId);
            if (!found) return status::kComponentNotFound;
            // A language counts as present if it is the component's own or one of its
            // translations. Replacing a translation therefore takes DeleteLanguage first.
            if (language == found->language || found->translations.count(language)) {
                texts.push_back("the component already has the language \"" + language + "\"");
                return status::kIllegalCommand;
            }
            // The added 1 is the component's own language. With a limit of 4, a component having 3
            // translations gives 3 + 1 >= 4 and is refused.
            if (found->translations.size() + 1 >= change.limits().languagesPerComponent) return status::kOutOfMemory;
            std::optional<Translation> translation = TranslationOf(*found, parsed.component, text, &texts);
            if (!translation) return status::kBadSchemaDescriptionFile;
            // Saving can fail and so comes before Install; on failure the component has not been
            // changed and observers hear nothing.
            if (DmiErrorStatus saved = change.SaveLanguage(compId, language, text); saved != status::kOk) return saved;
            // The component found is const, so the translation goes into a copy that then replaces
            // it.
            Component next = *found;
            next.translations.emplace(language, std::move(*translation));
            change.Install(std::move(next));
            change.Tell([compId, language](DatabaseObserver &observer) { observer.LanguageAdded(compId, language); });
            return status::kOk;
        });
        ReplyErrors(call, texts, errors);
        return result;
    });
}

DmiErrorStatus AddGroup(const Call &call, const DmiFileDataList *fileData, DmiId compId, DmiId *groupId,
                        DmiStringList **errors) noexcept {
    if (!groupId || !errors) return status::kIllFormedCommand;
    *groupId = 0;
    *errors = nullptr;
    return Guarded([&] {
        std::string text;
        std::vector<std::string> texts;
        DmiErrorStatus result = ReadMif(call, fileData,
                                        {{DMI_MIF_FILE_DATA, DMI_GROUP_FILE_DATA}, {DMI_MIF_FILE_NAME, DMI_GROUP_FILE_NAME}},
                                        &text, &texts);
        if (result != status::kOk) {
            ReplyErrors(call, texts, errors);
            return result;
        }
        MifResult parsed = ParseMif(text, MifKind::kGroups, call.database.limits());
        // The count is judged only when parsing succeeded, so a broken file reports its own errors
        // alone. A file with 0 or 2 groups fails here, which also makes begin() below valid.
        if (parsed.errors.empty() && parsed.component.groups.size() != 1) {
            parsed.errors.push_back("the file defines " + std::to_string(parsed.component.groups.size()) +
                                    " groups; a group is added on its own");
        }
        if (!parsed.errors.empty()) {
            ReplyErrors(call, parsed.errors, errors);
            return ParseFailure(parsed);
        }
        Group group = std::move(parsed.component.groups.begin()->second);
        result = call.database.Write([&](Database::Change &change) {
            const Component *found = change.Find(compId);
            if (!found) return status::kComponentNotFound;
            // Unlike a component, a group brings its ID from the MIF. A clash is refused, never
            // renumbered.
            if (found->groups.count(group.id)) {
                texts.push_back("group ID " + std::to_string(group.id) + " is already used in component " +
                                std::to_string(compId));
                return status::kBadSchemaDescriptionFile;
            }
            if (found->groups.size() >= change.limits().groupsPerComponent) return status::kOutOfMemory;
            Component next = *found;
            // Paths the file defines come along with the group. Where the component already has a
            // path of that name, its own is kept and the new one dropped.
            for (Path &path : parsed.component.paths) {
                if (!FindPath(next, path.name)) next.paths.push_back(std::move(path));
            }
            // The group is moved away on the next line, so its summary is taken first; the ID is
            // handed out only once Commit succeeds.
            GroupSummary summary = SummaryOf(group);
            next.groups.emplace(group.id, std::move(group));
            if (DmiErrorStatus committed = change.Commit(std::move(next)); committed != status::kOk) return committed;
            *groupId = summary.id;
            change.Tell([compId, summary](DatabaseObserver &observer) { observer.GroupAdded(compId, summary); });
            return status::kOk;
        });
        ReplyErrors(call, texts, errors);
        return result;
    });
}

DmiErrorStatus DeleteComponent(const Call &call, DmiId compId) noexcept {
    return Guarded([&] {
        return call.database.Write([&](Database::Change &change) {
            // Tested before the lookup, so the provider's own component gets its particular status
            // instead of the general one for built-in components.
            if (compId == kProviderComponentId) return status::kCantUninstallSpComponent;
            const Component *found = change.Find(compId);
            if (!found) return status::kComponentNotFound;
            if (found->builtIn()) return status::kIllegalCommand;
            if (DmiErrorStatus removed = change.Remove(compId); removed != status::kOk) return removed;
            change.Tell([compId](DatabaseObserver &observer) { observer.ComponentDeleted(compId); });
            return status::kOk;
        });
    });
}

DmiErrorStatus DeleteLanguage(const Call &call, const DmiString *language, DmiId compId) noexcept {
    return Guarded([&] {
        // A language that can't be read as text ends the call before any change is started.
        std::optional<std::string> text = ReadText(language);
        if (!text) return status::kIllFormedCommand;
        return call.database.Write([&](Database::Change &change) {
            const Component *found = change.Find(compId);
            if (!found) return status::kComponentNotFound;
            // Only translations can be deleted. The component's own language is held in a separate
            // field, so asking for it normally ends here, with the same status as a language that
            // isn't there.
            if (!found->translations.count(*text)) return status::kIllegalCommand;
            // The removal that can fail comes first, as with SaveLanguage in AddLanguage, and the
            // copy is installed only after it.
            if (DmiErrorStatus removed = change.RemoveLanguage(compId, *text); removed != status::kOk) return removed;
            Component next = *found;
            next.translations.erase(*text);
            change.Install(std::move(next));
            change.Tell([compId, name = *text](DatabaseObserver &observer) { observer.LanguageDeleted(compId, name); });
            return status::kOk;
        });
    });
}

DmiErrorStatus DeleteGroup(const Call &call, DmiId compId, DmiId groupId) noexcept {
    return Guarded([&] {
        return call.database.Write([&](Database::Change &change) {
            const Component *found = change.Find(compId);
            if (!found) return status::kComponentNotFound;
            auto group = found->groups.find(groupId);
            if (group == found->groups.end()) return status::kGroupNotFound;
            // Group 1 is refused whatever its flag says; other groups are protected by removable,
            // which BuildProviderComponent clears for the subscription and filter groups.
            if (groupId == 1 || !group->second.removable) return status::kIllegalCommand;
            Component next = *found;
            // Erased by ID because the iterator above belongs to the stored component's map, not
            // to the copy's.
            next.groups.erase(groupId);
            if (DmiErrorStatus committed = change.Commit(std::move(next)); committed != status::kOk) return committed;
            // Reservation keys begin with component and group ID. The closing slash keeps
            // neighbours apart: deleting group 2 of component 5 gives "5/2/", which does not match
            // a key starting "5/20/". They are dropped after Commit, so a failed deletion leaves
            // them in place.
            std::string prefix = std::to_string(compId) + '/' + std::to_string(groupId) + '/';
            std::erase_if(change.reservations(), [&](const auto &entry) { return entry.first.starts_with(prefix); });
            change.Tell([compId, groupId](DatabaseObserver &observer) { observer.GroupDeleted(compId, groupId); });
            return status::kOk;
        });
    });
}

} // namespace dmi::provider
