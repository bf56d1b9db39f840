/*
 * Collects a component's texts in another language from a parsed MIF and later picks the texts to
 * show. TranslationOf keys them by group and attribute id, TranslationFor selects the translation
 * for a requested language, and TextsOf looks up one entry in it, falling back to the component's
 * own texts.
 */
#include "provider/languages.h"

namespace dmi::provider {

// The error list must be empty on entry, because anything in it makes the result nullopt.
// Mismatches don't stop the loop, so the caller gets all of them together. Items that only the
// target has are no error.
std::optional<Translation> TranslationOf(const Component &target, const Component &parsed,
                                         std::string mif, std::vector<std::string> *errors) {
    Translation translation;
    // Id 0 marks the level above: {0, 0} is the component, {2, 0} group 2 and {2, 3} its attribute
    // 3.
    translation.texts[{0, 0}] = {parsed.name, parsed.description};
    for (const auto &[groupId, group] : parsed.groups) {
        auto found = target.groups.find(groupId);
        if (found == target.groups.end()) {
            errors->push_back("group " + std::to_string(groupId) + " is not in component " + std::to_string(target.id));
            continue;
        }
        translation.texts[{groupId, 0}] = {group.name, group.description};
        for (const Attribute &attribute : group.attributes) {
            if (AttributeIndex(found->second, attribute.id) == std::string::npos) {
                errors->push_back("attribute " + std::to_string(attribute.id) + " is not in group " +
                                  std::to_string(groupId) + " of component " + std::to_string(target.id));
                continue;
            }
            translation.texts[{groupId, attribute.id}] = {attribute.name, attribute.description};
        }
    }
    if (!errors->empty()) return std::nullopt;
    translation.mif = std::move(mif);
    return translation;
}

// Null means the component's own texts, either because they are in the requested language or
// because no translation exists. Only the second case sets defaulted; it is never cleared here, so
// the caller must initialize it.
const Translation *TranslationFor(const Component &component, const std::string &language, bool *defaulted) {
    if (language == component.language) return nullptr;
    auto found = component.translations.find(language);
    if (found != component.translations.end()) return &found->second;
    *defaulted = true;
    return nullptr;
}

ShownTexts TextsOf(const Translation *translation, DmiId groupId, DmiId attribId,
                   const std::string &name, const std::string &description) {
    if (translation) {
        auto found = translation->texts.find({groupId, attribId});
        if (found != translation->texts.end()) return {found->second.name, found->second.description};
    }
    return {name, description};
}

} // namespace dmi::provider
