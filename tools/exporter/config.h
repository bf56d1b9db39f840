// The exporter's configuration file: modules, each naming the groups and attributes that a
// probe with `module=NAME` reads.
//
//     modules:
//       inventory:
//         groups:
//           - class: "DMICLIENT|Memory|"     # groups whose class starts so, in any component
//           - component: 5                   # or one component's group by id
//             group: 2
//             attributes: ["Speed (MHz)", 6] # names or ids; all of them when left out
//             prefix: dmi_cpu                # metric names start so instead of dmi_<group>
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace dmi::exporter {

struct GroupSelection {
    std::optional<DmiId> component; // none: every component
    std::optional<DmiId> group;
    std::string classPrefix;        // empty: any class
    std::vector<std::string> attributes; // names or decimal ids; empty: every attribute
    std::string prefix;             // empty: "dmi_" and the group's name
};

struct Module {
    std::string transport = "ncacn_ip_tcp";
    std::vector<GroupSelection> groups;
};

struct Config {
    std::map<std::string, Module> modules;
};

// A configuration that cannot be used; the text names the place and the fault.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Config ParseConfig(const std::string &yaml);
Config LoadConfig(const std::string &path);

} // namespace dmi::exporter
