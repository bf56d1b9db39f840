// The listing operations: components (all, or by class), languages, class names, groups
// and attributes.
#include <algorithm>
#include <vector>

#include "provider/languages.h"
#include "provider/operations.h"
#include "provider/records.h"
#include "provider/rows.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

// Where a walk over ascending `ids` begins.
DmiErrorStatus WalkStart(const std::vector<DmiId> &ids, DmiRequestMode mode, DmiId id,
                         DmiErrorStatus notFound, std::size_t *start) {
    switch (mode) {
    case DMI_FIRST:
        *start = 0;
        break;
    case DMI_UNIQUE:
        *start = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
        if (*start < ids.size() && ids[*start] != id) return notFound;
        break;
    case DMI_NEXT:
        *start = static_cast<std::size_t>(std::upper_bound(ids.begin(), ids.end(), id) - ids.begin());
        break;
    default:
        return status::kIllFormedCommand;
    }
    return *start < ids.size() ? status::kOk : notFound;
}

std::size_t Ceiling(std::size_t available, DmiUnsigned maxCount) {
    return maxCount == 0 ? available : std::min<std::size_t>(available, maxCount);
}

template <typename Map>
std::vector<DmiId> IdsOf(const Map &map) {
    std::vector<DmiId> ids;
    ids.reserve(map.size());
    for (const auto &entry : map) ids.push_back(entry.first);
    return ids;
}

DmiString *Optional(RecordMemory &memory, DmiBoolean wanted, const std::string &text) {
    return wanted && !text.empty() ? NewString(memory, text) : nullptr;
}

struct Listed {
    const Component *component;
    bool exact;
};

DmiErrorStatus ComponentList(const Call &call, const std::vector<Listed> &listed, DmiBoolean getPragma,
                             DmiBoolean getDescription, DmiComponentList **out) {
    std::string language = call.session.language();
    bool defaulted = false;
    auto *list = NewRecords<DmiComponentList>(call.memory);
    list->size = static_cast<DmiUnsigned>(listed.size());
    list->list = NewRecords<DmiComponentInfo>(call.memory, listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Component &component = *listed[i].component;
        ShownTexts texts = TextsOf(TranslationFor(component, language, &defaulted), 0, 0, component.name,
                                   component.description);
        DmiComponentInfo &info = list->list[i];
        info.id = component.id;
        info.name = NewString(call.memory, texts.name);
        info.pragma = Optional(call.memory, getPragma, component.pragma);
        info.description = Optional(call.memory, getDescription, texts.description);
        info.exactMatch = listed[i].exact ? 1 : 0;
    }
    *out = list;
    return defaulted ? status::kDefaultLanguageReturned : status::kOk;
}

// A class string without its version matches every version of the class.
bool ClassMatches(const std::string &wanted, const std::string &actual, bool *exact) {
    *exact = wanted == actual;
    if (*exact) return true;
    return std::count(wanted.begin(), wanted.end(), '|') == 1 && actual.size() > wanted.size() &&
           actual.starts_with(wanted) && actual[wanted.size()] == '|';
}

bool RowMatches(const Group &group, const Row &row, const AttributeValueList &pairs) {
    for (const auto &[id, value] : pairs) {
        std::size_t index = AttributeIndex(group, id);
        if (index >= row.size() || row[index].type != value.type || !row[index].known() ||
            CompareValues(row[index], value) != 0) {
            return false;
        }
    }
    return true;
}

// Whether the component holds a group of the class (with a row that has those values).
bool HoldsClass(const Component &component, const std::string &className, const AttributeValueList &pairs,
                bool *exact) {
    for (const auto &[id, group] : component.groups) {
        if (!ClassMatches(className, group.className, exact)) continue;
        if (pairs.empty()) return true;
        if (!group.table()) continue;
        GroupRows rows(group);
        for (const Row &row : rows.rows()) {
            if (RowMatches(group, row, pairs)) return true;
        }
    }
    return false;
}

} // namespace

DmiErrorStatus ListComponents(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                              DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                              DmiComponentList **components) noexcept {
    if (!components) return status::kIllFormedCommand;
    *components = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            std::vector<DmiId> ids = IdsOf(all);
            std::size_t start = 0;
            DmiErrorStatus walk = WalkStart(ids, requestMode, compId, status::kComponentNotFound, &start);
            if (walk != status::kOk) return walk;
            std::vector<Listed> listed;
            for (std::size_t i = start; i < start + Ceiling(ids.size() - start, maxCount); ++i) {
                listed.push_back({&all.at(ids[i]), true});
            }
            return ComponentList(call, listed, getPragma, getDescription, components);
        });
    });
}

DmiErrorStatus ListComponentsByClass(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                                     DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                     const DmiString *className, const DmiAttributeValues *keyList,
                                     DmiComponentList **components) noexcept {
    if (!components) return status::kIllFormedCommand;
    *components = nullptr;
    return Guarded([&] {
        std::optional<std::string> wanted = ReadText(className);
        if (!wanted || wanted->empty()) return status::kIllFormedCommand;
        AttributeValueList pairs;
        if (DmiErrorStatus read = ReadAttributeValues(keyList, &pairs); read != status::kOk) return read;
        return call.database.Read([&](const auto &all) {
            std::vector<DmiId> ids = IdsOf(all);
            std::size_t start = 0;
            DmiErrorStatus walk = WalkStart(ids, requestMode, compId, status::kComponentNotFound, &start);
            if (walk != status::kOk) return walk;
            std::vector<Listed> listed;
            for (std::size_t i = start; i < ids.size() && (maxCount == 0 || listed.size() < maxCount); ++i) {
                const Component &component = all.at(ids[i]);
                bool exact = false;
                if (HoldsClass(component, *wanted, pairs, &exact)) listed.push_back({&component, exact});
            }
            if (listed.empty()) return status::kComponentNotFound;
            return ComponentList(call, listed, getPragma, getDescription, components);
        });
    });
}

DmiErrorStatus ListLanguages(const Call &call, DmiUnsigned maxCount, DmiId compId,
                             DmiStringList **languages) noexcept {
    if (!languages) return status::kIllFormedCommand;
    *languages = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            auto found = all.find(compId);
            if (found == all.end()) return status::kComponentNotFound;
            std::vector<std::string> texts = {found->second.language};
            for (const auto &entry : found->second.translations) texts.push_back(entry.first);
            texts.resize(Ceiling(texts.size(), maxCount));
            *languages = NewStringList(call.memory, texts);
            return status::kOk;
        });
    });
}

DmiErrorStatus ListClassNames(const Call &call, DmiUnsigned maxCount, DmiId compId,
                              DmiClassNameList **classNames) noexcept {
    if (!classNames) return status::kIllFormedCommand;
    *classNames = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            auto found = all.find(compId);
            if (found == all.end()) return status::kComponentNotFound;
            const auto &groups = found->second.groups;
            std::size_t count = Ceiling(groups.size(), maxCount);
            auto *list = NewRecords<DmiClassNameList>(call.memory);
            list->size = static_cast<DmiUnsigned>(count);
            list->list = NewRecords<DmiClassNameInfo>(call.memory, count);
            auto group = groups.begin();
            for (std::size_t i = 0; i < count; ++i, ++group) {
                list->list[i].id = group->first;
                list->list[i].className = NewString(call.memory, group->second.className);
            }
            *classNames = list;
            return status::kOk;
        });
    });
}

DmiErrorStatus ListGroups(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                          DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId, DmiId groupId,
                          DmiGroupList **groups) noexcept {
    if (!groups) return status::kIllFormedCommand;
    *groups = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            auto found = all.find(compId);
            if (found == all.end()) return status::kComponentNotFound;
            const Component &component = found->second;
            std::vector<DmiId> ids = IdsOf(component.groups);
            std::size_t start = 0;
            DmiErrorStatus walk = WalkStart(ids, requestMode, groupId, status::kGroupNotFound, &start);
            if (walk != status::kOk) return walk;
            bool defaulted = false;
            const Translation *translation = TranslationFor(component, call.session.language(), &defaulted);
            std::size_t count = Ceiling(ids.size() - start, maxCount);
            auto *list = NewRecords<DmiGroupList>(call.memory);
            list->size = static_cast<DmiUnsigned>(count);
            list->list = NewRecords<DmiGroupInfo>(call.memory, count);
            for (std::size_t i = 0; i < count; ++i) {
                const Group &group = component.groups.at(ids[start + i]);
                ShownTexts texts = TextsOf(translation, group.id, 0, group.name, group.description);
                DmiGroupInfo &info = list->list[i];
                info.id = group.id;
                info.name = NewString(call.memory, texts.name);
                info.pragma = Optional(call.memory, getPragma, group.pragma);
                info.className = NewString(call.memory, group.className);
                info.description = Optional(call.memory, getDescription, texts.description);
                if (group.table()) {
                    info.keyList = NewRecords<DmiIdList>(call.memory);
                    info.keyList->size = static_cast<DmiUnsigned>(group.keys.size());
                    info.keyList->list = NewRecords<DmiId>(call.memory, group.keys.size());
                    std::copy(group.keys.begin(), group.keys.end(), info.keyList->list);
                }
            }
            *groups = list;
            return defaulted ? status::kDefaultLanguageReturned : status::kOk;
        });
    });
}

DmiErrorStatus ListAttributes(const Call &call, DmiRequestMode requestMode, DmiUnsigned maxCount,
                              DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId, DmiId groupId,
                              DmiId attribId, DmiAttributeList **attributes) noexcept {
    if (!attributes) return status::kIllFormedCommand;
    *attributes = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            auto found = all.find(compId);
            if (found == all.end()) return status::kComponentNotFound;
            const Component &component = found->second;
            auto groupFound = component.groups.find(groupId);
            if (groupFound == component.groups.end()) return status::kGroupNotFound;
            const Group &group = groupFound->second;
            std::vector<DmiId> ids;
            for (const Attribute &attribute : group.attributes) ids.push_back(attribute.id);
            std::size_t start = 0;
            DmiErrorStatus walk = WalkStart(ids, requestMode, attribId, status::kAttributeNotFound, &start);
            if (walk != status::kOk) return walk;
            bool defaulted = false;
            const Translation *translation = TranslationFor(component, call.session.language(), &defaulted);
            std::size_t count = Ceiling(ids.size() - start, maxCount);
            auto *list = NewRecords<DmiAttributeList>(call.memory);
            list->size = static_cast<DmiUnsigned>(count);
            list->list = NewRecords<DmiAttributeInfo>(call.memory, count);
            for (std::size_t i = 0; i < count; ++i) {
                const Attribute &attribute = group.attributes[start + i];
                ShownTexts texts = TextsOf(translation, group.id, attribute.id, attribute.name, attribute.description);
                DmiAttributeInfo &info = list->list[i];
                info.id = attribute.id;
                info.name = NewString(call.memory, texts.name);
                info.pragma = Optional(call.memory, getPragma, attribute.pragma);
                info.description = Optional(call.memory, getDescription, texts.description);
                info.storage = attribute.storage;
                info.access = attribute.access;
                info.type = WireType(attribute);
                info.maxSize = attribute.maxSize;
                if (attribute.enumerated) {
                    info.enumList = NewRecords<DmiEnumList>(call.memory);
                    info.enumList->size = static_cast<DmiUnsigned>(attribute.enumItems.size());
                    info.enumList->list = NewRecords<DmiEnumInfo>(call.memory, attribute.enumItems.size());
                    for (std::size_t e = 0; e < attribute.enumItems.size(); ++e) {
                        info.enumList->list[e].name = NewString(call.memory, attribute.enumItems[e].text);
                        info.enumList->list[e].value = attribute.enumItems[e].value;
                    }
                }
            }
            *attributes = list;
            return defaulted ? status::kDefaultLanguageReturned : status::kOk;
        });
    });
}

} // namespace dmi::provider
