// DmiGetVersion, DmiGetConfig, DmiSetConfig.
#include <algorithm>
#include <vector>

#include "provider/operations.h"
#include "provider/records.h"
#include "provider/status_codes.h"

#ifndef DMI_PROVIDER_VERSION
#define DMI_PROVIDER_VERSION "0"
#endif

namespace dmi::provider {

bool IsSuccess(DmiErrorStatus result) {
    return result == status::kOk || result == status::kDefaultLanguageReturned;
}

DmiErrorStatus GetVersion(const Call &call, DmiString **specLevel, DmiString **description,
                          DmiFileTypeList **fileTypes) noexcept {
    if (!specLevel || !description || !fileTypes) return status::kIllFormedCommand;
    *specLevel = nullptr;
    *description = nullptr;
    *fileTypes = nullptr;
    return Guarded([&] {
        std::vector<DmiFileType> types = {DMI_MIF_FILE_DATA, DMI_GROUP_FILE_DATA};
        if (!call.database.fileDirectory().empty()) {
            types.push_back(DMI_MIF_FILE_NAME);
            types.push_back(DMI_GROUP_FILE_NAME);
            std::sort(types.begin(), types.end());
        }
        auto *list = NewRecords<DmiFileTypeList>(call.memory);
        list->size = static_cast<DmiUnsigned>(types.size());
        list->list = NewRecords<DmiFileType>(call.memory, types.size());
        std::copy(types.begin(), types.end(), list->list);
        DmiString *level = NewString(call.memory, "DMI 2.0");
        DmiString *text = NewString(call.memory, "dmiclient reference service provider " DMI_PROVIDER_VERSION);
        *specLevel = level;
        *description = text;
        *fileTypes = list;
        return status::kOk;
    });
}

DmiErrorStatus GetConfig(const Call &call, DmiString **language) noexcept {
    if (!language) return status::kIllFormedCommand;
    *language = nullptr;
    return Guarded([&] {
        *language = NewString(call.memory, call.session.language());
        return status::kOk;
    });
}

namespace {

// "language|territory|encoding", each part present.
bool IsLanguageText(const std::string &text) {
    if (text.empty() || text.size() > 256 || text.find('\0') != std::string::npos) return false;
    std::size_t first = text.find('|');
    if (first == std::string::npos || first == 0) return false;
    std::size_t second = text.find('|', first + 1);
    if (second == std::string::npos || second == first + 1 || second + 1 == text.size()) return false;
    return text.find('|', second + 1) == std::string::npos;
}

} // namespace

DmiErrorStatus SetConfig(const Call &call, const DmiString *language) noexcept {
    return Guarded([&] {
        std::optional<std::string> text = ReadText(language);
        if (!text || !IsLanguageText(*text)) return status::kIllFormedCommand;
        call.session.setLanguage(std::move(*text));
        return status::kOk;
    });
}

} // namespace dmi::provider
