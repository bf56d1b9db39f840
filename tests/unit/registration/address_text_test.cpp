#include "registration/address_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/allocation.h"
#include "platform/bellwort.h"

namespace dmi::registration {
namespace {

using Part = std::optional<std::string>;

struct Parsed {
    Part address;
    Part endpoint;
    DmiErrorStatus status;
};

Parsed Parse(const char *text) {
    DmiMemDsc dsc = platform::BwMemDescriptor(nullptr);
    char *address = reinterpret_cast<char *>(1);
    char *endpoint = reinterpret_cast<char *>(1);
    Parsed parsed{std::nullopt, std::nullopt, ParseAddressText(&address, &endpoint, text, dsc)};
    if (address) parsed.address = address;
    if (endpoint) parsed.endpoint = endpoint;
    platform::BwFree(address, dsc);
    platform::BwFree(endpoint, dsc);
    return parsed;
}

TEST(ParseAddressText, SplitsOnlyAClosingBracketAtTheEnd) {
    struct Case {
        const char *text;
        Part address;
        Part endpoint;
    };
    const Case cases[] = {
        {"a[b]", "a", "b"},
        {"a", "a", std::nullopt},
        {"[b]", std::nullopt, "b"},
        {"a[]", "a[]", std::nullopt},
        {"[]", "[]", std::nullopt},
        {"a[b]c", "a[b]c", std::nullopt},
        {"a[b]]", "a[b]]", std::nullopt},
        {"a[b", "a[b", std::nullopt},
        {"a[b[c]", "a", "b[c"},
        {"", std::nullopt, std::nullopt},
        {"fe80::1%eth0[49152]", "fe80::1%eth0", "49152"},
        {"host [ 135 ]", "host ", " 135 "},
    };
    for (const Case &c : cases) {
        Parsed parsed = Parse(c.text);
        EXPECT_EQ(parsed.status, 0u) << c.text;
        EXPECT_EQ(parsed.address, c.address) << c.text;
        EXPECT_EQ(parsed.endpoint, c.endpoint) << c.text;
    }
}

TEST(FormatAddressText, WritesBracketsOnlyForAnEndpointAndReadsBack) {
    struct Case {
        const char *address;
        const char *endpoint;
        const char *text;
    };
    const Case cases[] = {
        {"10.1.2.3", "1025", "10.1.2.3[1025]"},
        {"host", nullptr, "host"},
        {"host", "", "host"},
        {nullptr, "dmi-listener", "[dmi-listener]"},
        {"", "b", "[b]"},
        {nullptr, nullptr, ""},
        {"::1", "135", "::1[135]"},
    };
    for (const Case &c : cases) {
        char *text = reinterpret_cast<char *>(1);
        ASSERT_EQ(FormatAddressText(c.address, c.endpoint, &text, nullptr), 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        Parsed back = Parse(text);
        EXPECT_EQ(back.address, c.address && *c.address ? Part(c.address) : std::nullopt) << c.text;
        EXPECT_EQ(back.endpoint, c.endpoint && *c.endpoint ? Part(c.endpoint) : std::nullopt)
            << c.text;
        std::free(text);
    }
}

TEST(AddressText, AllocationFailuresLeaveNothingAndNullParts) {
    char *text = reinterpret_cast<char *>(1);
    platform::FailAllocationAfter(0);
    EXPECT_EQ(FormatAddressText("a", "b", &text, nullptr), platform::kBwOutOfMemory);
    EXPECT_EQ(text, nullptr);

    for (int failAt : {0, 1}) {
        char *address = reinterpret_cast<char *>(1);
        char *endpoint = reinterpret_cast<char *>(1);
        platform::FailAllocationAfter(failAt);
        EXPECT_EQ(ParseAddressText(&address, &endpoint, "a[b]", nullptr), platform::kBwOutOfMemory);
        EXPECT_EQ(address, nullptr) << failAt;
        EXPECT_EQ(endpoint, nullptr) << failAt;
    }
    platform::FailAllocationAfter(-1);
}

} // namespace
} // namespace dmi::registration
