#include "exporter/metric_names.h"

#include <gtest/gtest.h>

namespace dmi::exporter {
namespace {

TEST(ExporterNames, SnakeCaseFitsTheExpositionFormat) {
    struct Case {
        const char *name, *expected;
    } cases[] = {
        {"Speed (MHz)", "speed_mhz"},      {"Total (KiB)", "total_kib"},
        {"Read-Only", "read_only"},        {"  Serial   Number ", "serial_number"},
        {"64-bit Capable", "_64_bit_capable"}, {"Größe", "gr_e"},
        {"()", ""},                        {"ComponentID", "componentid"},
    };
    for (const Case &c : cases) EXPECT_EQ(SnakeCase(c.name), c.expected) << c.name;
}

TEST(ExporterNames, LabelNamesAreUniqueInASeries) {
    LabelNames names({"component"});
    EXPECT_EQ(names.Claim("Index", 1), "index");
    EXPECT_EQ(names.Claim("Component", 2), "component_2");
    EXPECT_EQ(names.Claim("index", 3), "index_3");
    EXPECT_EQ(names.Claim("Index_3", 4), "index_3_4");
    EXPECT_EQ(names.Claim("!!", 5), "attribute");
    EXPECT_EQ(names.Claim("", 6), "attribute_6");
}

TEST(ExporterNames, LabelValuesAreValidUtf8AndBounded) {
    EXPECT_EQ(LabelValue("plain"), "plain");
    EXPECT_EQ(LabelValue("Gr\xC3\xB6\xC3\x9F" "e"), "Gr\xC3\xB6\xC3\x9F" "e");
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } bad[] = {
        {"a\xFF" "b", "a" + replacement + "b"},       // never a UTF-8 byte
        {"\xC3", replacement},                          // cut short
        {"\xC0\xAF", replacement + replacement},        // overlong
        {"\xED\xA0\x80", replacement + replacement + replacement}, // a surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // past U+10FFFF
    };
    for (const Case &c : bad) EXPECT_EQ(LabelValue(c.in), c.out);
    // Cut at a whole character within the bound.
    std::string longText(kMaxLabelValue - 1, 'x');
    longText += "\xC3\xB6tail";
    EXPECT_EQ(LabelValue(longText), std::string(kMaxLabelValue - 1, 'x'));
}

} // namespace
} // namespace dmi::exporter
