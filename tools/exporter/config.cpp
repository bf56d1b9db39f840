#include "config.h"

#include <fstream>
#include <sstream>

#include <prometheus/check_names.h>
#include <yaml-cpp/yaml.h>

namespace dmi::exporter {
namespace {

const char *const kTransports[] = {"ncacn_ip_tcp", "ncalrpc"};

std::string Place(const YAML::Node &node) {
    return "line " + std::to_string(node.Mark().line + 1);
}

DmiId IdAt(const YAML::Node &node, const std::string &what) {
    unsigned long long id = 0;
    if (!node.IsScalar() || !YAML::convert<unsigned long long>::decode(node, id) || id > 0xFFFFFFFFull)
        throw ConfigError(Place(node) + ": " + what + " is not an id");
    return static_cast<DmiId>(id);
}

void RefuseUnknownKeys(const YAML::Node &map, std::initializer_list<const char *> known) {
    for (const auto &entry : map) {
        const std::string key = entry.first.as<std::string>();
        bool found = false;
        for (const char *k : known) found = found || key == k;
        if (!found) throw ConfigError(Place(entry.first) + ": unknown setting '" + key + "'");
    }
}

GroupSelection ParseGroup(const YAML::Node &node) {
    if (!node.IsMap()) throw ConfigError(Place(node) + ": a group entry is a map");
    RefuseUnknownKeys(node, {"component", "group", "class", "attributes", "prefix"});
    GroupSelection selection;
    if (node["component"]) selection.component = IdAt(node["component"], "component");
    if (node["group"]) selection.group = IdAt(node["group"], "group");
    if (node["class"]) selection.classPrefix = node["class"].as<std::string>();
    if (!selection.group && selection.classPrefix.empty())
        throw ConfigError(Place(node) + ": a group entry names a group id or a class");
    if (const YAML::Node attributes = node["attributes"]) {
        if (!attributes.IsSequence()) throw ConfigError(Place(attributes) + ": attributes is a list");
        for (const auto &a : attributes) selection.attributes.push_back(a.as<std::string>());
    }
    if (node["prefix"]) {
        selection.prefix = node["prefix"].as<std::string>();
        if (!prometheus::CheckMetricName(selection.prefix + "_x"))
            throw ConfigError(Place(node["prefix"]) + ": '" + selection.prefix + "' cannot start a metric name");
    }
    return selection;
}

Module ParseModule(const YAML::Node &node) {
    if (!node.IsMap()) throw ConfigError(Place(node) + ": a module is a map");
    RefuseUnknownKeys(node, {"transport", "groups"});
    Module module;
    if (node["transport"]) {
        module.transport = node["transport"].as<std::string>();
        bool known = false;
        for (const char *t : kTransports) known = known || module.transport == t;
        if (!known) throw ConfigError(Place(node["transport"]) + ": unknown transport '" + module.transport + "'");
    }
    const YAML::Node groups = node["groups"];
    if (!groups || !groups.IsSequence() || groups.size() == 0)
        throw ConfigError(Place(node) + ": a module lists its groups");
    for (const auto &g : groups) module.groups.push_back(ParseGroup(g));
    return module;
}

} // namespace

Config ParseConfig(const std::string &yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(yaml);
    } catch (const YAML::Exception &e) {
        throw ConfigError(e.what());
    }
    const YAML::Node modules = root["modules"];
    if (!root.IsMap() || !modules || !modules.IsMap() || modules.size() == 0)
        throw ConfigError("the configuration names no modules");
    Config config;
    try {
        for (const auto &entry : modules)
            config.modules[entry.first.as<std::string>()] = ParseModule(entry.second);
    } catch (const YAML::Exception &e) {
        throw ConfigError(e.what());
    }
    return config;
}

Config LoadConfig(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream text;
    if (!in) throw ConfigError("cannot read " + path);
    text << in.rdbuf();
    try {
        return ParseConfig(text.str());
    } catch (const ConfigError &e) {
        throw ConfigError(path + ": " + e.what());
    }
}

} // namespace dmi::exporter
