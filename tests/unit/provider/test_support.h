// Requests built the way a server stub hands them over, and a database to send them to.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "provider/operations.h"
#include "provider/startup.h"

namespace dmi::provider::testing {

// Keeps every record it builds alive for the test; string bodies carry no terminator, so a
// read past `size` shows under AddressSanitizer.
class Records {
public:
    DmiString *String(const std::string &text) {
        auto &body = bodies_.emplace_back(new char[text.size() ? text.size() : 1]);
        std::memcpy(body.get(), text.data(), text.size());
        return &strings_.emplace_back(DmiString{static_cast<DmiUnsigned>(text.size()), body.get()});
    }
    DmiDataUnion Integer(DmiInteger value) {
        DmiDataUnion data{};
        data.type = MIF_INTEGER;
        data.value.integer = value;
        return data;
    }
    DmiDataUnion Text(const std::string &text) {
        DmiDataUnion data{};
        data.type = MIF_DISPLAYSTRING;
        data.value.displayString = String(text);
        return data;
    }
    DmiAttributeValues *Values(std::vector<DmiAttributeData> list) {
        auto &stored = lists_.emplace_back(std::move(list));
        return &values_.emplace_back(DmiAttributeValues{static_cast<DmiUnsigned>(stored.size()), stored.data()});
    }
    DmiFileDataList *File(const std::string &text, DmiFileType type = DMI_MIF_FILE_DATA) {
        auto &info = infos_.emplace_back(DmiFileDataInfo{type, String(text)});
        return &files_.emplace_back(DmiFileDataList{1, &info});
    }

private:
    std::deque<std::unique_ptr<char[]>> bodies_;
    std::deque<DmiString> strings_;
    std::deque<std::vector<DmiAttributeData>> lists_;
    std::deque<DmiAttributeValues> values_;
    std::deque<DmiFileDataInfo> infos_;
    std::deque<DmiFileDataList> files_;
};

inline std::string TextOf(const DmiString *string) {
    return string ? std::string(string->body, string->size) : std::string("(null)");
}

inline std::vector<std::string> TextsOf(const DmiStringList *list) {
    std::vector<std::string> texts;
    for (DmiUnsigned i = 0; list && i < list->size; ++i) texts.push_back(TextOf(list->list[i]));
    return texts;
}

// A machine tree with nothing in it, so machine components hold no host values.
inline ProviderSettings EmptyMachine(const std::filesystem::path &root) {
    ProviderSettings settings;
    settings.machineRoot = root;
    return settings;
}

} // namespace dmi::provider::testing
