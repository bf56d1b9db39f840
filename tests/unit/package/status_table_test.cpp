// The public header's status codes: the #defines, the DMI_STATUS_TABLE list built from them
// in C and in C++, and the browser's names, which come from that list.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "status_table_c.h"
#include "tools/dmi/status_names.h"

namespace {

#define CPP_ENTRY(name, meaning) StatusEntry{name, #name, meaning},
const std::vector<StatusEntry> kCppTable = {DMI_STATUS_TABLE(CPP_ENTRY)};
#undef CPP_ENTRY

// Every `#define DMIERR_<name> 0x<value>u` of the header.
std::map<std::string, DmiErrorStatus> HeaderDefines() {
    std::ifstream file(DMI_HEADER_PATH);
    std::stringstream text;
    text << file.rdbuf();
    const std::string header = text.str();
    const std::regex define(R"(#define[ \t]+(DMIERR_\w+)[ \t]+(\S+))");
    const std::regex value(R"(0x([0-9A-Fa-f]{4,8})u)");
    std::map<std::string, DmiErrorStatus> defines;
    for (std::sregex_iterator it(header.begin(), header.end(), define), end; it != end; ++it) {
        std::smatch hex;
        const std::string literal = (*it)[2];
        if (!std::regex_match(literal, hex, value)) {
            ADD_FAILURE() << (*it)[1] << " is " << literal << ", not a 0xNNNNu literal";
            continue;
        }
        defines[(*it)[1]] = static_cast<DmiErrorStatus>(std::stoul(hex[1], nullptr, 16));
    }
    return defines;
}

TEST(StatusTable, ListsEveryDefineOfTheHeaderWithItsValueAndAMeaning) {
    auto defines = HeaderDefines();
    ASSERT_FALSE(defines.empty()) << "no status read from " << DMI_HEADER_PATH;
    for (const StatusEntry &entry : kCppTable) {
        const auto define = defines.find(entry.name);
        if (define == defines.end()) {
            ADD_FAILURE() << entry.name << " is listed, not defined";
            continue;
        }
        EXPECT_EQ(define->second, entry.value) << entry.name;
        defines.erase(define);
        const std::string meaning = entry.meaning;
        EXPECT_FALSE(meaning.empty()) << entry.name;
        EXPECT_EQ(meaning.find('\n'), std::string::npos) << entry.name;
    }
    for (const auto &[name, value] : defines) ADD_FAILURE() << name << " is defined, not listed";
}

TEST(StatusTable, ValuesRiseWithoutRepeats) {
    for (size_t i = 1; i < kCppTable.size(); ++i)
        EXPECT_LT(kCppTable[i - 1].value, kCppTable[i].value) << kCppTable[i].name;
}

TEST(StatusTable, CExpandsTheSameList) {
    size_t count = 0;
    const StatusEntry *c = CStatusTable(&count);
    ASSERT_EQ(count, kCppTable.size());
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(c[i].value, kCppTable[i].value);
        EXPECT_STREQ(c[i].name, kCppTable[i].name);
        EXPECT_STREQ(c[i].meaning, kCppTable[i].meaning);
    }
}

TEST(BrowserStatusNames, NameEveryListedCode) {
    for (const auto &[name, value] : HeaderDefines()) {
        ASSERT_NE(DmiStatusName(value), nullptr) << name;
        EXPECT_EQ(DmiStatusName(value), name);
    }
}

TEST(BrowserStatusNames, DescribeKnownAndUnknownCodes) {
    const std::pair<DmiErrorStatus, const char *> cases[] = {
        {0x0000, "DMIERR_NO_ERROR (0x0000)"},
        {0x0102, "DMIERR_COMPONENT_NOT_FOUND (0x0102)"},
        {0x0214, "DMIERR_NULL_CANCEL_FUNCTION (0x0214)"},
        {0x0800, "DMIERR_CFE_NO_RPC_CLIENTS_LOADED (0x0800)"},
        {0x0109, "unknown status (0x0109)"},
        {0x0377, "unknown status (0x0377)"},
        {0x1000, "unknown status (0x1000)"},
        {0x12345, "unknown status (0x12345)"},
        {0xFFFFFFFF, "unknown status (0xFFFFFFFF)"},
    };
    for (const auto &[status, text] : cases) EXPECT_EQ(dmi::cli::DescribeStatus(status), text);
}

} // namespace
