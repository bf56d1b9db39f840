// The MIF text that the file data of an add carries, or names.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>

#include "dmi/dmi.h"

namespace dmi::provider {

struct FileTypes {
    std::initializer_list<DmiFileType> data;  // the entry holds the text
    std::initializer_list<DmiFileType> names; // the entry names a file in `directory`
};

// The list must hold one entry of an accepted type (kIllFormedCommand, kInvalidFileType).
// A name is a plain file name in `directory` (empty: names are refused): no path
// separator, no leading dot, no symbolic link, a regular file of at most `maxBytes` with one
// link, owned by the provider's user or root.
DmiErrorStatus ReadFileData(const DmiFileDataList *list, const FileTypes &types,
                            const std::filesystem::path &directory, std::size_t maxBytes,
                            std::string *text, std::string *error);

} // namespace dmi::provider
