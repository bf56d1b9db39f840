#include <algorithm>
#include <iostream>
#include <set>

#include "commands.h"
#include "fleet.h"
#include "records.h"
#include "values.h"

namespace dmi::cli {
namespace {

// One field may serve several commands: `keys` takes --key and also the positional KEYS of
// delete-row, and `mode` serves set and set-row with the same default.
struct Options {
    DmiId compId = 0;
    DmiId groupId = 0;
    DmiId attribId = 0;
    std::string value;
    std::vector<std::string> keys;
    std::vector<std::string> values;
    std::vector<DmiId> ids;
    std::string mode;    // set, reserve or release
    std::string walk;    // rows: first, next or unique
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

// A key names a row, so it implies the unique mode; a walk from the first row has no use for it.
std::string RowsMode(const Options &o, bool modeGiven) {
    // No key and no --mode gives first, a key alone gives unique, and a key with --mode next gives
    // next. With --all and no key the walk starts at first whatever --mode says.
    if (o.keys.empty()) return o.all ? "first" : (modeGiven ? o.walk : "first");
    if (o.all) throw std::invalid_argument("--all walks from the first row: it takes no --key");
    if (!modeGiven) return "unique";
    if (o.walk == "first") throw std::invalid_argument("--mode first starts at the first row: it takes no --key");
    return o.walk;
}

// The parser keeps references to the fields of `o`, so it must outlive the command. Positionals
// are matched in the order they are added, so these come before the ones a caller adds afterwards.
void AddTarget(CLI::App *command, Options &o, bool attribute) {
    command->add_option("COMPONENT", o.compId, "Component id")->required();
    command->add_option("GROUP", o.groupId, "Group id")->required();
    if (attribute) command->add_option("ATTRIBUTE", o.attribId, "Attribute id")->required();
    command->add_option("--key", o.keys, "ID=VALUE of a key attribute naming the row (tables)");
}

// The rows of a group as they come, for a table whose columns are the attributes seen.
struct RowPrinter {
    std::string node;
    std::map<DmiId, std::string> names;
    std::vector<DmiId> columns;
    std::vector<std::map<DmiId, std::string>> rows;
    nlohmann::json json = nlohmann::json::array();
    bool valueless = false; // a row came back without a single value

    nlohmann::json Named(const DmiAttributeValues *list) const {
        nlohmann::json out = nlohmann::json::object();
        for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
            const DmiAttributeData &d = list->list[i];
            auto name = names.find(d.id);
            out[std::to_string(d.id)] = NamedValue(d.id, name == names.end() ? "" : name->second, d.data);
        }
        return out;
    }

    void Add(const DmiRowData &row) {
        // A row without values adds neither cells nor JSON; only the flag records that it came.
        if (!row.values || row.values->size == 0) {
            valueless = true;
            return;
        }
        // Keyed by id because rows may carry different attributes or carry them in another order;
        // Emit fills the gaps with empty cells.
        std::map<DmiId, std::string> cells;
        for (DmiUnsigned i = 0; row.values->list && i < row.values->size; ++i) {
            const DmiAttributeData &d = row.values->list[i];
            cells[d.id] = FormatValue(d.data);
            if (std::find(columns.begin(), columns.end(), d.id) == columns.end()) columns.push_back(d.id);
        }
        rows.push_back(std::move(cells));
        json.push_back({{"node", node}, {"compId", row.compId}, {"groupId", row.groupId},
                        {"className", Text(row.className)}, {"keys", Named(row.keyList)},
                        {"values", Named(row.values)}});
    }

    // With no row to show, the columns are those asked for, else every attribute of the group.
    void Emit(const Output &output, const std::vector<DmiId> &asked) {
        if (rows.empty()) {
            columns = asked;
            if (columns.empty())
                for (const auto &[id, name] : names) columns.push_back(id);
        }
        // Columns run by id, whatever order --ids or the replies had: --ids 3,1 shows 1 and then
        // 3.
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

// Which attribute of which group on which node, for the JSON of one value.
nlohmann::json AttributeJson(DmiHandle handle, const Connection &connection, const Options &o) {
    std::map<DmiId, std::string> names = AttributeNames(handle, o.compId, o.groupId);
    return {{"node", NodeText(connection)}, {"compId", o.compId}, {"groupId", o.groupId},
            {"id", o.attribId}, {"name", names.count(o.attribId) ? names[o.attribId] : ""}};
}

} // namespace

void AddDataCommands(CLI::App &app, Context &context) {
    auto o = std::make_shared<Options>();

    auto *get = app.add_subcommand("get", "Read one attribute");
    AddTarget(get, *o, true);
    OnEachNode(get, context, [o](Context &context) {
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
        nlohmann::json data = AttributeJson(session.handle(), context.connection, *o);
        data.update(ValueJson(*value.get()));
        context.output.Emit(FormatValue(*value.get()), data);
    });

    auto *set = app.add_subcommand("set", "Write one attribute");
    AddTarget(set, *o, true);
    set->add_option("VALUE", o->value, "The new value, in the attribute's type")->required();
    set->add_option("--mode", o->mode, "set, reserve or release")
        ->check(CLI::IsMember({"set", "reserve", "release"}))->default_val("set");
    OnEachNode(set, context, [o](Context &context) {
        Session session(context.connection);
        auto types = AttributeTypes(session.handle(), o->compId, o->groupId);
        auto type = types.find(o->attribId);
        if (type == types.end()) throw DmiFailure("DmiListAttributes", DMIERR_ATTRIBUTE_NOT_FOUND);
        AttributeValues keys;
        AddAssignments(keys, o->keys, types);
        Value value(type->second, o->value);
        Check("DmiSetAttribute", DmiSetAttribute(session.handle(), o->compId, o->groupId, o->attribId,
                                                 keys.empty() ? nullptr : keys.get(), SetMode(o->mode),
                                                 value.get()));
        nlohmann::json data = AttributeJson(session.handle(), context.connection, *o);
        data.update({{"mode", o->mode}, {"value", ValueJson(*value.get())}});
        context.output.Emit("attribute set", data);
    });

    auto *rows = app.add_subcommand("rows", "Read rows of a group (several attributes at once)");
    AddTarget(rows, *o, false);
    rows->add_option("--ids", o->ids, "Only these attribute ids")->delimiter(',');
    auto *rowsMode = rows->add_option("--mode", o->walk, "first, next (after --key) or unique (at --key, "
                                                         "the default with a key)")
        ->check(CLI::IsMember({"first", "next", "unique"}));
    rows->add_flag("--all", o->all, "Walk the whole table from the first row");
    OnEachNode(rows, context, [o, rowsMode](Context &context) {
        DmiRequestMode mode = RequestMode(RowsMode(*o, rowsMode->count() > 0));
        Session session(context.connection);
        auto keys = std::make_unique<AttributeValues>();
        AddAssignments(*keys, o->keys, AttributeTypes(session.handle(), o->compId, o->groupId));
        DmiIdList ids{static_cast<DmiUnsigned>(o->ids.size()), o->ids.empty() ? nullptr : o->ids.data()};
        RowPrinter printer;
        printer.node = NodeText(context.connection);
        printer.names = AttributeNames(session.handle(), o->compId, o->groupId);
        for (int guard = 0; guard < 100000; ++guard) {
            DmiRowRequest request{o->compId, o->groupId, mode, keys->empty() ? nullptr : keys->get(),
                                  o->ids.empty() ? nullptr : &ids};
            DmiMultiRowRequest requests{1, &request};
            OutRecord<DmiMultiRowData> data;
            DmiErrorStatus status = DmiGetMultiple(session.handle(), &requests, data.slot());
            // Past the last row, or a table without rows: what was found is the answer.
            if (status == DMIERR_ROW_NOT_FOUND && mode != DMI_UNIQUE) break;
            Check("DmiGetMultiple", status);
            if (!data || !data->list || data->size == 0) break;
            printer.Add(data->list[0]);
            if (!o->all || !data->list[0].keyList || data->list[0].keyList->size == 0) break;
            keys = KeysOf(data->list[0]);
            mode = DMI_NEXT;
        }
        if (printer.valueless && printer.rows.empty())
            std::cerr << Lead() << "group " << o->groupId << " of component " << o->compId
                      << " has no values on this machine" << std::endl;
        printer.Emit(context.output, o->ids);
    });

    auto *setRow = app.add_subcommand("set-row", "Write several attributes of one row at once");
    AddTarget(setRow, *o, false);
    setRow->add_option("VALUES", o->values, "ID=VALUE pairs")->required();
    setRow->add_option("--mode", o->mode, "set, reserve or release")
        ->check(CLI::IsMember({"set", "reserve", "release"}))->default_val("set");
    OnEachNode(setRow, context, [o](Context &context) {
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
    OnEachNode(addRow, context, [o](Context &context) {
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
    OnEachNode(deleteRow, context, [o](Context &context) {
        Session session(context.connection);
        AttributeValues keys;
        AddAssignments(keys, o->keys, AttributeTypes(session.handle(), o->compId, o->groupId));
        DmiRowData row{o->compId, o->groupId, nullptr, keys.get(), nullptr};
        Check("DmiDeleteRow", DmiDeleteRow(session.handle(), &row));
        context.output.Emit("row deleted", nlohmann::json::object());
    });
}

} // namespace dmi::cli
