// dmi inventory: every component, group and attribute value of each node, one record a node.
#include <exception>
#include <iostream>
#include <optional>

#include "commands.h"
#include "fleet.h"
#include "inventory_csv.h"
#include "records.h"
#include "status_names.h"
#include "values.h"

namespace dmi::cli {
namespace {

constexpr int kMaxRows = 100000; // a provider that keeps naming a next row is not followed for ever

// The provider is no longer there: the rest of its groups would each wait out the timeout.
bool Lost(DmiErrorStatus status) {
    return status == DMIERR_SP_INACTIVE || (status >= DMIERR_RPC_CALL_FAILED && status <= DMIERR_RPC_SERVER_TOO_BUSY);
}

nlohmann::json Values(const DmiAttributeValues *values, const std::map<DmiId, std::string> &names) {
    nlohmann::json out = nlohmann::json::array();
    for (DmiUnsigned i = 0; values && values->list && i < values->size; ++i) {
        const DmiAttributeData &d = values->list[i];
        auto name = names.find(d.id);
        out.push_back(NamedValue(d.id, name == names.end() ? "" : name->second, d.data));
    }
    return out;
}

std::map<DmiId, std::string> Names(const Session &session, DmiId compId, DmiId groupId) {
    OutRecord<DmiAttributeList> attributes;
    Check("DmiListAttributes",
          DmiListAttributes(session.handle(), DMI_FIRST, 0, 0, 0, compId, groupId, 0, attributes.slot()));
    std::map<DmiId, std::string> names;
    for (DmiUnsigned i = 0; attributes && attributes->list && i < attributes->size; ++i)
        names[attributes->list[i].id] = Text(attributes->list[i].name);
    return names;
}

// Every row of a group, each its values by id and name: one for a group without keys, a
// table's walked from its first row by the keys of the row before.
nlohmann::json Rows(const Session &session, DmiId compId, DmiId groupId) {
    std::map<DmiId, std::string> names = Names(session, compId, groupId);
    nlohmann::json rows = nlohmann::json::array();
    std::unique_ptr<AttributeValues> keys;
    for (int guard = 0; guard < kMaxRows; ++guard) {
        DmiRowRequest request{compId, groupId, keys ? DMI_NEXT : DMI_FIRST, keys ? keys->get() : nullptr, nullptr};
        DmiMultiRowRequest requests{1, &request};
        OutRecord<DmiMultiRowData> data;
        DmiErrorStatus status = DmiGetMultiple(session.handle(), &requests, data.slot());
        if (status == DMIERR_ROW_NOT_FOUND) break; // past the last row, or a table without rows
        Check("DmiGetMultiple", status);
        if (!data || !data->list || data->size == 0) break;
        const DmiRowData &row = data->list[0];
        if (row.values && row.values->size > 0) rows.push_back(Values(row.values, names)); // none on this machine
        if (!row.keyList || row.keyList->size == 0) break;
        keys = KeysOf(row);
    }
    return rows;
}

// A failure that concerns one group or component is told there; one that means the provider
// is gone ends the node's record.
template <class Read>
void ReadInto(nlohmann::json &out, const char *member, Read read) {
    try {
        out[member] = read();
    } catch (const DmiFailure &e) {
        if (Lost(e.status())) throw;
        out["error"] = e.what();
    }
}

nlohmann::json Groups(const Session &session, DmiId compId) {
    OutRecord<DmiGroupList> list;
    Check("DmiListGroups", DmiListGroups(session.handle(), DMI_FIRST, 0, 0, 0, compId, 0, list.slot()));
    nlohmann::json groups = nlohmann::json::array();
    for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
        const DmiGroupInfo &g = list->list[i];
        nlohmann::json keys = nlohmann::json::array();
        for (DmiUnsigned k = 0; g.keyList && g.keyList->list && k < g.keyList->size; ++k)
            keys.push_back(g.keyList->list[k]);
        nlohmann::json group = {{"id", g.id}, {"name", Text(g.name)}, {"className", Text(g.className)}, {"keys", keys}};
        ReadInto(group, "rows", [&] { return Rows(session, compId, g.id); });
        groups.push_back(std::move(group));
    }
    return groups;
}

nlohmann::json Inventory(const Connection &connection) {
    Session session(connection);
    OutRecord<DmiComponentList> list;
    Check("DmiListComponents", DmiListComponents(session.handle(), DMI_FIRST, 0, 0, 0, 0, list.slot()));
    nlohmann::json components = nlohmann::json::array();
    for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
        const DmiComponentInfo &c = list->list[i];
        nlohmann::json component = {{"id", c.id}, {"name", Text(c.name)}};
        ReadInto(component, "groups", [&] { return Groups(session, c.id); });
        components.push_back(std::move(component));
    }
    return components;
}

nlohmann::json ErrorJson(const DmiFailure &failure) {
    const char *name = DmiStatusName(failure.status());
    return {{"status", name ? name : DescribeStatus(failure.status())}, {"code", failure.status()},
            {"message", failure.what()}, {"causes", failure.causes()}};
}

void Print(const std::vector<nlohmann::json> &records, bool csv) {
    if (csv) PrintInventoryCsvHeader(std::cout);
    for (const nlohmann::json &record : records) {
        if (csv) PrintInventoryCsv(record, std::cout);
        else std::cout << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
}

void RunInventory(const Context &context, bool csv) {
    std::vector<std::string> nodes = context.nodes.empty() ? std::vector{context.connection.node} : context.nodes;
    std::vector<nlohmann::json> records(nodes.size());
    std::vector<std::optional<DmiFailure>> failed(nodes.size());
    std::vector<std::exception_ptr> errors(nodes.size()); // not the node's doing
    ForEachConcurrently(nodes.size(), context.parallel, [&](std::size_t n) {
        Context own = NodeContext(context, nodes[n], nullptr);
        own.connection.diagnose = nodes.size() == 1; // one node's failure may take the time to be explained
        LeadNode lead(nodes[n]);
        records[n] = {{"node", nodes[n]}};
        try {
            records[n]["components"] = Inventory(own.connection);
        } catch (const DmiFailure &e) {
            records[n]["error"] = ErrorJson(e);
            failed[n] = e;
        } catch (...) {
            errors[n] = std::current_exception();
        }
    });
    for (const std::exception_ptr &error : errors)
        if (error) std::rethrow_exception(error);
    Print(records, csv);
    std::vector<NodeFailure> failures;
    for (std::size_t n = 0; n < nodes.size(); ++n)
        if (failed[n]) failures.push_back({nodes[n], *failed[n]});
    ReportFailures(failures, nodes.size());
}

} // namespace

void AddInventoryCommand(CLI::App &app, Context &context) {
    auto format = std::make_shared<std::string>("json");
    auto *inventory = app.add_subcommand(
        "inventory", "Read every component, group and attribute value: one record a node, from one registration");
    inventory->add_option("--format", *format, "json (a line a node) or csv (a line a value)")
        ->check(CLI::IsMember({"json", "csv"}))
        ->capture_default_str();
    inventory->callback([&context, format] { RunInventory(context, *format == "csv"); });
}

} // namespace dmi::cli
