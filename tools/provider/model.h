// The DMI database's content: components, their groups, attributes and rows.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dmi/dmi.h"
#include "provider/value.h"

namespace dmi::provider {

struct EnumItem {
    DmiInteger value = 0;
    std::string text;
    bool operator==(const EnumItem &) const = default;
};

struct Attribute {
    DmiId id = 0;
    std::string name;
    std::string description;
    std::string pragma;
    DmiDataType type = MIF_DATATYPE_0;
    DmiUnsigned maxSize = 0;
    DmiAccessMode access = MIF_READ_ONLY;
    DmiStorageType storage = MIF_SPECIFIC;
    bool enumerated = false;
    std::vector<EnumItem> enumItems;
    // The value of a scalar group's attribute when it was installed; in a table, the value
    // a row takes when it leaves this attribute out.
    Value initial;
};

// One value per attribute of the group, in the order of Group::attributes.
using Row = std::vector<Value>;
using LiveRows = std::function<std::vector<Row>()>;

struct Group {
    DmiId id = 0;
    std::string name;
    std::string className;
    std::string description;
    std::string pragma;
    std::vector<DmiId> keys; // empty for a scalar group
    std::vector<Attribute> attributes; // ascending ids
    std::vector<Row> rows; // a scalar group has exactly one; a table's are in key order
    LiveRows live;  // when set, the rows are read from the machine at each request
    bool stored = true; // in a built-in component: kept by the store
    bool removable = true;

    bool table() const { return !keys.empty(); }
};

struct PathTarget {
    std::string system; // `Unix`, `Win32`, ...
    std::string program; // empty for a direct interface
    bool directInterface = false;
};

struct Path {
    std::string name;
    std::vector<PathTarget> targets;
};

// Names and descriptions of one added language, by (group id, attribute id): (0, 0) is the
// component, (g, 0) group g.
struct Translation {
    struct Texts {
        std::string name;
        std::string description;
    };
    std::string mif; // the text it was added from, kept for the store
    std::map<std::pair<DmiId, DmiId>, Texts> texts;
};

enum class Origin {
    kProvider, // component 1
    kMachine,  // built from this machine's data at start
    kMif,      // added from MIF data, or loaded from the MIF folder
};

struct Component {
    DmiId id = 0;
    std::string name;
    std::string description;
    std::string pragma;
    std::string language; // the one it was installed in
    std::map<std::string, Translation> translations;
    std::vector<Path> paths;
    std::map<DmiId, Group> groups;
    Origin origin = Origin::kMif;
    std::string sourceFile; // name of the MIF folder's file it came from, if any

    bool builtIn() const { return origin != Origin::kMif; }
};

std::size_t AttributeIndex(const Group &group, DmiId id); // npos when absent
const Path *FindPath(const Component &component, const std::string &name);

} // namespace dmi::provider
