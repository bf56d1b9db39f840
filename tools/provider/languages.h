// Added languages: the names and descriptions of a component in another language, and the
// choice of texts for a session's language.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider/model.h"

namespace dmi::provider {

// `parsed` is the component MIF of the new language; each of its groups and attributes
// must exist in `target`.
std::optional<Translation> TranslationOf(const Component &target, const Component &parsed,
                                         std::string mif, std::vector<std::string> *errors);

// The translation a session of `language` reads `component` in: null for the language it
// was installed in, and for one it does not have, which sets `*defaulted`.
const Translation *TranslationFor(const Component &component, const std::string &language, bool *defaulted);

struct ShownTexts {
    const std::string &name;
    const std::string &description;
};
ShownTexts TextsOf(const Translation *translation, DmiId groupId, DmiId attribId,
                   const std::string &name, const std::string &description);

} // namespace dmi::provider
