#include <algorithm>
#include <set>

#include "commands.h"
#include "records.h"
#include "values.h"

namespace dmi::cli {
namespace {

struct Options {
    DmiId compId = 0;
    DmiId groupId = 0;
    DmiId attribId = 0;
    std::string value;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<DmiId> ids;
    std::string mode;
    bool all = false;
};

DmiSetMode SetMode(const std::string &mode) {
    if (mode == "reserve") return DMI_RESERVE;
    if (mode == "release") return DMI_RELEASE;
    return DMI_SET;
}

DmiRequestMode RequestMode(const std::string &mode) {
    if (mode == "unique") return DMI_UNIQUE;
    if (mode == "next") return DMI_NEXT;
    return DMI_FIRST;
}

void AddTarget(CLI::App *command, Options &o, bool attribute) {
    command->add_option("COMPONENT", o.compId, "Component id")->required();
    command->add_option("GROUP", o.groupId, "Group id")->required();
    if (attribute) command->add_option("ATTRIBUTE", o.attribId, "Attribute id")->required();
    command->add_option("--key", o.keys, "ID=VALUE of a key attribute naming the row (tables)");
}

struct RowPrinter {
    std::map<DmiId, std::string> names;
    std::vector<DmiId> columns;
    std::vector<std::map<DmiId, std::string>> rows;
    nlohmann::json json = nlohmann::json::array();

    void Add(const DmiRowData &row) {
        std::map<DmiId, std::string> cells;
        nlohmann::json values = nlohmann::json::object();
        for (DmiUnsigned i = 0; row.values && row.values->list && i < row.values->size; ++i) {
            const DmiAttributeData &d = row.values->list[i];
            cells[d.id] = FormatValue(d.data);
            values[std::to_string(d.id)] = ValueJson(d.data);
            if (std::find(columns.begin(), columns.end(), d.id) == columns.end()) columns.push_back(d.id);
        }
        nlohmann::json keys = nlohmann::json::object();
        for (DmiUnsigned i = 0; row.keyList && row.keyList->list && i < row.keyList->size; ++i)
            keys[std::to_string(row.keyList->list[i].id)] = ValueJson(row.keyList->list[i].data);
        rows.push_back(std::move(cells));
        json.push_back({{"compId", row.compId}, {"groupId", row.groupId},
                        {"className", Text(row.className)}, {"keys", keys}, {"values", values}});
    }

    void Emit(const Output &output) {
        std::sort(columns.begin(), columns.end());
        std::vector<std::string> headers;
        for (DmiId id : columns) headers.push_back(names.count(id) ? names[id] : std::to_string(id));
        Table table(headers);
        for (auto &cells : rows) {
            std::vector<std::string> line;
            for (DmiId id : columns) line.push_back(cells.count(id) ? cells[id] : "");
            table.Row(line);
        }
        output.Emit(table, json);
    }
};

// A key list built from the row that a reply carried, for walking a table with "next".
std::unique_ptr<AttributeValues> KeysOf(const DmiRowData &row) {
    auto keys = std::make_unique<AttributeValues>();
    for (DmiUnsigned i = 0; row.keyList && row.keyList->list && i < row.keyList->size; ++i) {
        const DmiAttributeData &d = row.keyList->list[i];
        std::string text = d.data.type == MIF_OCTETSTRING && d.data.value.octetString
                               ? std::string(d.data.value.octetString->body, d.data.value.octetString->size)
                               : FormatValue(d.data);
        keys->Add(d.id, d.data.type, text);
    }
    return keys;
}

} // namespace

void AddDataCommands(CLI::App &app, Context &context) {
    auto o = std::make_shared<Options>();

    auto *get = app.add_subcommand("get", "Read one attribute");
    AddTarget(get, *o, true);
    get->callback([&context, o] {
        Session session(context.connection);
        AttributeValues keys;
        if (!o->keys.empty())
            AddAssignments(keys, o->keys, AttributeTypes(session.handle(), o->compId, o->groupId));
        OutRecord<DmiDataUnion> value;
        Check("DmiGetAttribute", DmiGetAttribute(session.handle(), o->compId, o->groupId, o->attribId,
                                                 keys.empty() ? nullptr : keys.get(), value.slot()));
        if (!value) {
            context.output.Emit("(no value)", nullptr);
            return;
        }
        context.output.Emit(FormatValue(*value.get()), ValueJson(*value.get()));
    });

    auto *set = app.add_subcommand("set", "Write one attribute");
    AddTarget(set, *o, true);
    set->add_option("VALUE", o->value, "The new value, in the attribute's type")->required();
    set->add_option("--mode", o->mode, "set, reserve or release")
        ->check(CLI::IsMember({"set", "reserve", "release"}))->default_val("set");
    set->callback([&context, o] {
        Session session(context.connection);
        auto types = AttributeTypes(session.handle(), o->compId, o->groupId);
        auto type = types.find(o->attribId);
        if (type == types.end()) throw DmiFailure("DmiListAttributes", 0x0100);
        AttributeValues keys;
        AddAssignments(keys, o->keys, types);
        Value value(type->second, o->value);
        Check("DmiSetAttribute", DmiSetAttribute(session.handle(), o->compId, o->groupId, o->attribId,
                                                 keys.empty() ? nullptr : keys.get(), SetMode(o->mode),
                                                 value.get()));
        context.output.Emit("attribute set", {{"mode", o->mode}, {"value", ValueJson(*value.get())}});
    });

    auto *rows = app.add_subcommand("rows", "Read rows of a group (several attributes at once)");
    AddTarget(rows, *o, false);
    rows->add_option("--ids", o->ids, "Only these attribute ids")->delimiter(',');
    rows->add_option("--mode", o->mode, "first, next (after --key) or unique (at --key)")
        ->check(CLI::IsMember({"first", "next", "unique"}))->default_val("first");
    rows->add_flag("--all", o->all, "Walk the whole table from the first row");
    rows->callback([&context, o] {
        Session session(context.connection);
        auto keys = std::make_unique<AttributeValues>();
        AddAssignments(*keys, o->keys, AttributeTypes(session.handle(), o->compId, o->groupId));
        DmiIdList ids{static_cast<DmiUnsigned>(o->ids.size()), o->ids.empty() ? nullptr : o->ids.data()};
        DmiRequestMode mode = o->all ? DMI_FIRST : RequestMode(o->mode);
        RowPrinter printer;
        printer.names = AttributeNames(session.handle(), o->compId, o->groupId);
        for (int guard = 0; guard < 100000; ++guard) {
            DmiRowRequest request{o->compId, o->groupId, mode, keys->empty() ? nullptr : keys->get(),
                                  o->ids.empty() ? nullptr : &ids};
            DmiMultiRowRequest requests{1, &request};
            OutRecord<DmiMultiRowData> data;
            DmiErrorStatus status = DmiGetMultiple(session.handle(), &requests, data.slot());
            if (o->all && guard > 0 && status == 0x010A) break; // walked past the last row
            Check("DmiGetMultiple", status);
            if (!data || !data->list || data->size == 0) break;
            printer.Add(data->list[0]);
            if (!o->all || !data->list[0].keyList || data->list[0].keyList->size == 0) break;
            keys = KeysOf(data->list[0]);
            mode = DMI_NEXT;
        }
        printer.Emit(context.output);
    });

    auto *setRow = app.add_subcommand("set-row", "Write several attributes of one row at once");
    AddTarget(setRow, *o, false);
    setRow->add_option("VALUES", o->values, "ID=VALUE pairs")->required();
    setRow->add_option("--mode", o->mode, "set, reserve or release")
        ->check(CLI::IsMember({"set", "reserve", "release"}))->default_val("set");
    setRow->callback([&context, o] {
        Session session(context.connection);
        auto types = AttributeTypes(session.handle(), o->compId, o->groupId);
        AttributeValues keys, values;
        AddAssignments(keys, o->keys, types);
        AddAssignments(values, o->values, types);
        DmiRowData row{o->compId, o->groupId, nullptr, keys.empty() ? nullptr : keys.get(), values.get()};
        DmiMultiRowData rows{1, &row};
        Check("DmiSetMultiple", DmiSetMultiple(session.handle(), SetMode(o->mode), &rows));
        context.output.Emit("row set", {{"mode", o->mode}});
    });

    auto *addRow = app.add_subcommand("add-row", "Add a row to a table (key attributes included)");
    addRow->add_option("COMPONENT", o->compId, "Component id")->required();
    addRow->add_option("GROUP", o->groupId, "Group id")->required();
    addRow->add_option("VALUES", o->values, "ID=VALUE pairs of the whole row")->required();
    addRow->callback([&context, o] {
        Session session(context.connection);
        AttributeValues values;
        AddAssignments(values, o->values, AttributeTypes(session.handle(), o->compId, o->groupId));
        DmiRowData row{o->compId, o->groupId, nullptr, nullptr, values.get()};
        Check("DmiAddRow", DmiAddRow(session.handle(), &row));
        context.output.Emit("row added", nlohmann::json::object());
    });

    auto *deleteRow = app.add_subcommand("delete-row", "Delete the row of a table that the keys name");
    deleteRow->add_option("COMPONENT", o->compId, "Component id")->required();
    deleteRow->add_option("GROUP", o->groupId, "Group id")->required();
    deleteRow->add_option("KEYS", o->keys, "ID=VALUE of every key attribute")->required();
    deleteRow->callback([&context, o] {
        Session session(context.connection);
        AttributeValues keys;
        AddAssignments(keys, o->keys, AttributeTypes(session.handle(), o->compId, o->groupId));
        DmiRowData row{o->compId, o->groupId, nullptr, keys.get(), nullptr};
        Check("DmiDeleteRow", DmiDeleteRow(session.handle(), &row));
        context.output.Emit("row deleted", nlohmann::json::object());
    });
}

} // namespace dmi::cli
