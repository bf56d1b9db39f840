/*
 * Checks that MIF text is parsed into components, groups, attributes and rows, that the writer's
 * output parses back to the same content, and that bad text gives errors with line numbers. Most
 * tests build a text, run it through ParseMif with a kind and a set of limits, and look at the
 * errors before they touch the component. Small helpers wrap a fragment in a valid component, so a
 * case holds just the statements it is about and its line numbers stay predictable.
 */
#include "provider/mif_parser.h"

#include <gtest/gtest.h>

#include "provider/mif_writer.h"
#include "provider/rows.h"
#include "sample_mif.h"

namespace dmi::provider {
namespace {

using testing::kSampleMif;

// Default limits shared by the tests, none of which changes them. A test that needs tighter bounds
// makes a Limits of its own.
Limits kLimits;

TEST(MifParser, ReadsEveryFormOfTheSample) {
    MifResult parsed = ParseMif(kSampleMif, MifKind::kComponent, kLimits);
    // Comparing with an empty vector, rather than asking whether there are errors, prints the
    // messages when the parse fails. The test must stop here then, as the lines below index into
    // the result.
    ASSERT_EQ(parsed.errors, std::vector<std::string>{});
    const Component &component = parsed.component;
    EXPECT_EQ(component.name, "Ashgrove PC-3");
    EXPECT_EQ(component.description, "Line one\nTab\there \"quoted\" AB");
    EXPECT_EQ(component.language, "en|US|iso8859-1");
    ASSERT_EQ(component.paths.size(), 1u);
    EXPECT_TRUE(component.paths[0].targets.at(0).directInterface);
    ASSERT_EQ(component.groups.size(), 3u);

    const Group &id = component.groups.at(1);
    // A row holds its values by position, in step with the group's attributes: rows[0][2] belongs
    // to attributes[2], which has ID 3 in the sample.
    ASSERT_EQ(id.rows.size(), 1u);
    EXPECT_EQ(id.rows[0][0], Value::String("Ashgrove Works"));
    EXPECT_EQ(id.rows[0][2].state, ValueState::kUnknown);
    EXPECT_EQ(id.rows[0][3].state, ValueState::kUnsupported);
    // The 25 characters are 14 for date and time, a point, 6 for the fraction and 4 for the
    // offset. The stored text is as long as the DmiTimestamp structure, and the octets after these
    // are not compared.
    EXPECT_EQ(id.rows[0][4].text.substr(0, 25), "19990704120000.000000+060");
    EXPECT_EQ(id.rows[0][4].text.size(), sizeof(DmiTimestamp));
    EXPECT_TRUE(id.attributes[5].enumerated);
    EXPECT_EQ(id.attributes[0].storage, MIF_COMMON);
    EXPECT_EQ(id.attributes[2].storage, MIF_SPECIFIC);
    EXPECT_EQ(id.attributes[1].access, MIF_READ_ONLY);

    const Group &settings = component.groups.at(2);
    EXPECT_EQ(settings.pragma, "SNMP:1.3.6.1.4.1.99999");
    const Row &values = settings.rows.at(0);
    EXPECT_EQ(values[0], Value::Signed(32));
    EXPECT_EQ(values[2], Value::Signed(8));
    EXPECT_EQ(settings.attributes[2].access, MIF_WRITE_ONLY);
    // For an instrumented attribute the text names what supplies the value instead of holding one.
    // Reading it through the operations fails until such a supplier is registered.
    EXPECT_EQ(values[3].state, ValueState::kInstrumented);
    EXPECT_EQ(values[3].text, "PC3 Agent");
    EXPECT_EQ(values[4], Value::Signed(1));
    EXPECT_EQ(values[5], Value::Unsigned(UINT64_MAX, MIF_COUNTER64));
    // The length is given because the value starts with a zero octet; built from the literal
    // alone, the string would be empty. The two octets also stay two, though the attribute allows
    // four.
    EXPECT_EQ(values[6], Value::String(std::string("\0\xff", 2), MIF_OCTETSTRING));
    EXPECT_EQ(settings.attributes[6].maxSize, 4u);

    const Group &pumps = component.groups.at(3);
    EXPECT_EQ(pumps.name, "Pumps");
    EXPECT_EQ(pumps.description, "One pump");
    EXPECT_EQ(pumps.keys, std::vector<DmiId>{1});
    ASSERT_EQ(pumps.rows.size(), 3u);
    EXPECT_EQ(pumps.rows[0][0], Value::Signed(1)); // in key order
    EXPECT_EQ(pumps.rows[0][1], Value::Signed(-1));
    EXPECT_EQ(pumps.rows[0][2], Value::String("spare")); // left out: the template's value
    EXPECT_EQ(pumps.rows[2][1], Value::Signed(0));
    EXPECT_EQ(pumps.rows[2][2], Value::String("Outlet"));
}

// Returns early when a size differs, so the lookups and indexing after it stay in range. Equal
// group counts plus finding each ID of one side in the other prove that both have the same IDs.
// Just the fields named here are compared, so a new field is covered once it is added.
void ExpectSameContent(const Component &a, const Component &b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.description, b.description);
    EXPECT_EQ(a.language, b.language);
    ASSERT_EQ(a.groups.size(), b.groups.size());
    for (const auto &[id, group] : a.groups) {
        const Group &other = b.groups.at(id);
        EXPECT_EQ(group.name, other.name);
        EXPECT_EQ(group.className, other.className);
        EXPECT_EQ(group.keys, other.keys);
        EXPECT_EQ(group.rows, other.rows) << "group " << id;
        ASSERT_EQ(group.attributes.size(), other.attributes.size());
        for (std::size_t i = 0; i < group.attributes.size(); ++i) {
            EXPECT_EQ(group.attributes[i].type, other.attributes[i].type);
            EXPECT_EQ(group.attributes[i].access, other.attributes[i].access);
            EXPECT_EQ(group.attributes[i].maxSize, other.attributes[i].maxSize);
            EXPECT_EQ(group.attributes[i].enumItems, other.attributes[i].enumItems);
            EXPECT_EQ(group.attributes[i].initial, other.attributes[i].initial);
        }
    }
}

TEST(MifWriter, WhatItWritesReadsBackTheSame) {
    MifResult parsed = ParseMif(kSampleMif, MifKind::kComponent, kLimits);
    ASSERT_TRUE(parsed.errors.empty());
    std::string written = WriteComponentMif(parsed.component);
    MifResult again = ParseMif(written, MifKind::kComponent, kLimits);
    // The written text goes into the failure message, because the line numbers in the errors refer
    // to it and not to the sample.
    ASSERT_EQ(again.errors, std::vector<std::string>{}) << written;
    ExpectSameContent(parsed.component, again.component);

    Component groupsOnly = parsed.component;
    // Group 1 is the ComponentID group that a whole component must have. A file of groups need not
    // have it, so removing it leaves two of the three groups and no error.
    groupsOnly.groups.erase(1);
    MifResult groups = ParseMif(WriteStoredGroupsMif(groupsOnly), MifKind::kGroups, kLimits);
    ASSERT_EQ(groups.errors, std::vector<std::string>{});
    EXPECT_EQ(groups.component.groups.size(), 2u);
}

// Wraps a body in a valid component with its ComponentID group. The text before the body is 3
// lines of component header, 4 of group header, 6 of attribute and 1 closing line, 14 in all. From
// here on the plain name Component means this function, which hides the type of that name, so code
// that needs the type stands above.
std::string Component(const std::string &body) {
    return "Start Component\nName = \"X\"\nLanguage = \"en|US|iso8859-1\"\n"
           "Start Group\nName = \"ComponentID\"\nClass = \"DMTF|ComponentID|001\"\nID = 1\n"
           "Start Attribute\nName = \"Manufacturer\"\nID = 1\nType = String(8)\nValue = \"m\"\nEnd Attribute\n"
           "End Group\n" + body + "End Component\n";
}

// The body starts on line 15.
TEST(MifParser, ReportsEachErrorWithItsLine) {
    struct Case {
        std::string text;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"", {"line 1: expected 'Start Component', found the end of the text"}},
        {"Start Component\nName = \"X\"\n", {"line 3: expected 'End Component', found the end of the text"}},
        {"Start Component\nName = \"X\" End Component",
         {"line 1: the component has no Language statement", "line 1: the component has no group with ID 1 (ComponentID)"}},
        {Component("Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 2\nStart Attribute\nName = \"a\"\nID = 1\n"
                   "Type = Integer\nEnd Group\n"),
         {"line 23: expected 'End Attribute', found 'End Group'"}},
        {Component("Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 2\nStart Attribute\nName = \"a\"\nID = 1\n"
                   "Type = Integer\nValue = \"text\"\nEnd Attribute\nEnd Group\n"
                   "Start Group\nName = \"H\"\nClass = \"A|C|1\"\nID = 3\nStart Attribute\nName = \"b\"\nID = 1\n"
                   "Type = String(2)\nValue = \"long\"\nEnd Attribute\nEnd Group\n"),
         {"line 23: expected a number", "line 34: value longer than the 2 octets its type allows"}},
        {Component("Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 1\nStart Attribute\nName = \"a\"\nID = 1\n"
                   "Type = Flag\nEnd Attribute\nEnd Group\n"),
         {"line 22: unknown data type"}},
        {Component("Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 1\nStart Attribute\nName = \"a\"\nID = 1\n"
                   "Type = Integer\nEnd Attribute\nEnd Group\n"),
         {"line 15: group ID 1 is used twice"}},
        {Component("Start Table\nName = \"T\"\nClass = \"A|B|1\"\nID = 4\nEnd Table\n"),
         {"line 17: no template group of that class comes before the table"}},
        {Component("Start Group\nName = \"T\"\nClass = \"A|T|1\"\nKey = 1\nStart Attribute\nName = \"k\"\nID = 1\n"
                   "Type = Integer\nEnd Attribute\nEnd Group\n"
                   "Start Table\nName = \"T\"\nClass = \"A|T|1\"\nID = 4\n{ 1 }\n{ 1 }\n{ 2, 3 }\nEnd Table\n"),
         {"line 30: the row has the keys of an earlier row"}},
        {Component("Value = 3\n"), {"line 15: expected a component statement or block, found 'Value'"}},
        {Component("Name = \"unterminated\n"), {"line 15: string not closed"}},
        {Component("Name = \"bad \\q escape\"\n"), {"line 15: unknown escape after a backslash"}},
        {Component("Start Group\nID = 99999999999\nEnd Group\n"), {"line 16: ID out of range"}},
        {Component("Start Attribute\n"), {"line 15: expected 'Group', 'Table', 'Enum' or 'Path' after 'Start', found 'Attribute'"}},
        {std::string("\xFE\xFF", 2), {"line 1: Unicode MIF files are not supported"}},
    };
    for (const Case &c : cases) {
        MifResult parsed = ParseMif(c.text, MifKind::kComponent, kLimits);
        // The counts must match first, which makes an unexpected extra error fail and keeps the
        // index valid for both lists.
        ASSERT_EQ(parsed.errors.size(), c.errors.size()) << c.text << "\n" << ::testing::PrintToString(parsed.errors);
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            // A case gives the start of a message, so the parser may add detail after it.
            EXPECT_TRUE(parsed.errors[i].starts_with(c.errors[i])) << parsed.errors[i] << "\nwanted " << c.errors[i];
        }
    }
}

// The errors go back to a remote caller, and a named file may hold what the caller must
// not read: they quote the MIF's own words, never other text of the file.
TEST(MifParser, ErrorsQuoteNoTextButTheMifsOwnWords) {
    auto attribute = [](const std::string &statements) {
        return Component("Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 2\nStart Attribute\nName = \"a\"\nID = 1\n" +
                         statements + "End Attribute\nEnd Group\n");
    };
    // Each text puts the same word in another place where a parser might quote what it found: a
    // statement, a block's name, a type, an access, a storage, a value or a class.
    const std::string cases[] = {
        "root:x:0:0:hunter2:/root:/bin/bash\n",
        Component("hunter2 = 1\n"),
        Component("Start Group\nName = \"G\"\nEnd hunter2\n"),
        attribute("Type = Hunter2\n"),
        attribute("Type = Integer\nAccess = hunter2\n"),
        attribute("Type = Integer\nStorage = hunter2\n"),
        attribute("Type = Date\nValue = \"hunter2\"\n"),
        attribute("Type = Integer\nValue = *\"hunter2\"\n"),
        Component("Start Table\nName = \"T\"\nClass = \"hunter2|B|1\"\nID = 4\nEnd Table\n"),
    };
    for (const std::string &text : cases) {
        const std::vector<std::string> errors = ParseMif(text, MifKind::kComponent, kLimits).errors;
        // Without an error the loop below would check nothing and the case would pass.
        ASSERT_FALSE(errors.empty()) << text;
        // The first letter is left out of the search so that it finds the word with a small or a
        // capital H.
        for (const std::string &e : errors) EXPECT_EQ(e.find("unter"), std::string::npos) << e;
    }
}

TEST(MifParser, StaysWithinItsLimits) {
    Limits small;
    small.mifBytes = 64;
    small.mifErrors = 3;
    EXPECT_FALSE(ParseMif(std::string(65, ' '), MifKind::kComponent, small).errors.empty());
    std::string many = "Start Component\n";
    for (int i = 0; i < 20; ++i) many += "Start Bogus\n";
    // The text is 16 + 20 * 12 = 256 octets, so the limit of 64 has to be raised. Otherwise its
    // size would be refused before the 20 bad blocks could run into the limit of 3 errors.
    small.mifBytes = 1 << 20;
    EXPECT_EQ(ParseMif(many, MifKind::kComponent, small).errors.size(), 3u);

    Limits rows;
    rows.rowsPerTable = 2;
    std::string table = Component("Start Group\nName = \"T\"\nClass = \"A|T|1\"\nKey = 1\nStart Attribute\nName = \"k\"\n"
                                  "ID = 1\nType = Integer\nEnd Attribute\nEnd Group\n"
                                  "Start Table\nName = \"T\"\nClass = \"A|T|1\"\nID = 4\n{1}\n{2}\n{3}\nEnd Table\n");
    MifResult parsed = ParseMif(table, MifKind::kComponent, rows);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0], "line 31: too many rows");
}

TEST(MifParser, GroupFilesNeedNoComponentBlock) {
    const char *text = "Start Group\nName = \"G\"\nClass = \"A|B|1\"\nID = 5\n"
                       "Start Attribute\nName = \"a\"\nID = 1\nType = Counter\nValue = 4294967295\nEnd Attribute\nEnd Group\n";
    MifResult parsed = ParseMif(text, MifKind::kGroups, kLimits);
    ASSERT_EQ(parsed.errors, std::vector<std::string>{});
    // 4294967295 is the largest 32-bit unsigned number and does not fit a signed one, so a counter
    // must be kept unsigned.
    EXPECT_EQ(parsed.component.groups.at(5).rows[0][0], Value::Unsigned(UINT32_MAX, MIF_COUNTER));
    // The same text fails as a component, because that kind must open with a component block.
    EXPECT_FALSE(ParseMif(text, MifKind::kComponent, kLimits).errors.empty());
}

} // namespace
} // namespace dmi::provider
