#include "exporter/config.h"

#include <gtest/gtest.h>

namespace dmi::exporter {
namespace {

TEST(ExporterConfig, ReadsModulesWithTheirSelections) {
    Config config = ParseConfig(R"yaml(
modules:
  default:
    groups:
      - class: "DMICLIENT|Memory|"
      - component: 5
        group: 2
        attributes: ["Speed (MHz)", 6]
        prefix: dmi_cpu
  local:
    transport: ncalrpc
    groups: [{group: 1}]
)yaml");
    ASSERT_EQ(config.modules.size(), 2u);
    const Module &module = config.modules.at("default");
    EXPECT_EQ(module.transport, "ncacn_ip_tcp");
    ASSERT_EQ(module.groups.size(), 2u);
    EXPECT_EQ(module.groups[0].classPrefix, "DMICLIENT|Memory|");
    EXPECT_FALSE(module.groups[0].component);
    EXPECT_EQ(module.groups[1].component, 5u);
    EXPECT_EQ(module.groups[1].group, 2u);
    EXPECT_EQ(module.groups[1].attributes, (std::vector<std::string>{"Speed (MHz)", "6"}));
    EXPECT_EQ(module.groups[1].prefix, "dmi_cpu");
    EXPECT_EQ(config.modules.at("local").transport, "ncalrpc");
}

TEST(ExporterConfig, RefusesWhatItCannotUseWithThePlace) {
    struct Case {
        const char *yaml;
        const char *said;
    } cases[] = {
        {"", "no modules"},
        {"modules: {}", "no modules"},
        {"modules: [a, b]", "no modules"},
        {"modules:\n  m: {}", "lists its groups"},
        {"modules:\n  m:\n    groups: [{component: 1}]", "names a group id or a class"},
        {"modules:\n  m:\n    groups: [{group: -1}]", "not an id"},
        {"modules:\n  m:\n    groups: [{group: 4294967296}]", "not an id"},
        {"modules:\n  m:\n    groups: [{group: 1, atributes: [1]}]", "unknown setting 'atributes'"},
        {"modules:\n  m:\n    groups: [{group: 1, attributes: 1}]", "attributes is a list"},
        {"modules:\n  m:\n    groups: [{group: 1, prefix: 'dmi-cpu'}]", "cannot start a metric name"},
        {"modules:\n  m:\n    transport: udp\n    groups: [{group: 1}]", "unknown transport 'udp'"},
        {"modules:\n  m: [unclosed", ""},
    };
    for (const Case &c : cases) {
        try {
            ParseConfig(c.yaml);
            ADD_FAILURE() << "accepted: " << c.yaml;
        } catch (const ConfigError &e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << c.yaml << " said " << e.what();
        }
    }
    try {
        ParseConfig("modules:\n  m:\n    groups:\n      - group: 1\n      - group: x\n");
        ADD_FAILURE() << "accepted a group id x";
    } catch (const ConfigError &e) {
        EXPECT_EQ(std::string(e.what()), "line 5: group is not an id");
    }
}

TEST(ExporterConfig, TheShippedConfigurationLoads) {
    Config config = LoadConfig(DMI_EXPORTER_CONFIG);
    EXPECT_TRUE(config.modules.count("default"));
    EXPECT_THROW(LoadConfig("/nonexistent/dmi-exporter.yml"), ConfigError);
}

} // namespace
} // namespace dmi::exporter
