#include "inventory_csv.h"

#include <ostream>
#include <string>
#include <vector>

namespace dmi::cli {
namespace {

using Json = nlohmann::json;

std::string Field(const Json &value) {
    if (value.is_null()) return "";
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + '"';
}

// The columns of a line, filled from the left as far as its level goes.
struct Line {
    std::vector<Json> cells = std::vector<Json>(12);
    enum Column { Node, Error, Component, ComponentName, Group, GroupName, ClassName, Row, Attribute,
                  AttributeName, Type, Value };

    void Print(std::ostream &out) const {
        for (std::size_t i = 0; i < cells.size(); ++i) out << (i ? "," : "") << Field(cells[i]);
        out << '\n';
    }
};

std::string ErrorText(const Json &error) {
    return error.is_object() ? error.value("message", std::string()) : error.get<std::string>();
}

void PrintGroup(Line line, const Json &group, std::ostream &out) {
    line.cells[Line::Group] = group.value("id", Json());
    line.cells[Line::GroupName] = group.value("name", Json());
    line.cells[Line::ClassName] = group.value("className", Json());
    if (group.contains("error")) {
        line.cells[Line::Error] = ErrorText(group["error"]);
        return line.Print(out);
    }
    std::size_t index = 0;
    for (const Json &row : group.value("rows", Json::array())) {
        line.cells[Line::Row] = index++;
        for (const Json &value : row) {
            line.cells[Line::Attribute] = value.value("id", Json());
            line.cells[Line::AttributeName] = value.value("name", Json());
            line.cells[Line::Type] = value.value("type", Json());
            line.cells[Line::Value] = value.value("value", Json());
            line.Print(out);
        }
    }
}

} // namespace

void PrintInventoryCsvHeader(std::ostream &out) {
    out << "node,error,component,componentName,group,groupName,className,row,attribute,attributeName,type,value\n";
}

void PrintInventoryCsv(const Json &record, std::ostream &out) {
    Line line;
    line.cells[Line::Node] = record.value("node", Json());
    if (record.contains("error") || record.value("components", Json::array()).empty()) {
        if (record.contains("error")) line.cells[Line::Error] = ErrorText(record["error"]);
        return line.Print(out);
    }
    for (const Json &component : record["components"]) {
        Line at = line;
        at.cells[Line::Component] = component.value("id", Json());
        at.cells[Line::ComponentName] = component.value("name", Json());
        if (component.contains("error")) {
            at.cells[Line::Error] = ErrorText(component["error"]);
            at.Print(out);
            continue;
        }
        for (const Json &group : component.value("groups", Json::array())) PrintGroup(at, group, out);
    }
}

} // namespace dmi::cli
