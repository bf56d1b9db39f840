#include "module_walk.h"

#include <algorithm>
#include <memory>

#include <prometheus/gauge.h>

#include "metric_names.h"
#include "records.h"
#include "session.h"
#include "status_names.h"
#include "values.h"

namespace dmi::exporter {
namespace {

using cli::OutRecord;
using cli::Text;

struct Column {
    DmiId id;
    std::string name;
    DmiDataType type;
    std::string label; // keys and text attributes: the label it becomes
};

// What one probe reads of one group and how its values become series.
struct GroupPlan {
    DmiId compId = 0;
    DmiId groupId = 0;
    std::string prefix;
    std::string title; // for the help text: the group's name and class
    std::vector<Column> columns;
    std::vector<DmiId> keys;
};

std::string MetricPart(const std::string &name, DmiId id) {
    std::string part = SnakeCase(name);
    return part.empty() ? "attribute_" + std::to_string(id) : part;
}

// Probes run side by side: the browser's Check, which times calls for its diagnosis in
// state of one thread, is not for them.
void Check(const char *call, DmiErrorStatus status) {
    if (!DmiSucceeded(status)) throw cli::DmiFailure(call, status);
}

bool Numeric(DmiDataType type) {
    return type == MIF_COUNTER || type == MIF_COUNTER64 || type == MIF_GAUGE || type == MIF_INTEGER ||
           type == MIF_INTEGER64;
}

double NumberOf(const DmiDataUnion &data) {
    switch (data.type) {
    case MIF_COUNTER: return data.value.counter;
    case MIF_COUNTER64: return static_cast<double>(data.value.counter64);
    case MIF_GAUGE: return data.value.gauge;
    case MIF_INTEGER: return data.value.integer;
    case MIF_INTEGER64: return static_cast<double>(data.value.integer64);
    default: return 0;
    }
}

std::string TextOf(const DmiDataUnion &data) {
    if (data.type == MIF_DISPLAYSTRING) return LabelValue(Text(data.value.displayString));
    if (data.type == MIF_OCTETSTRING) return LabelValue(Text(data.value.octetString));
    return LabelValue(cli::FormatValue(data));
}

bool Wanted(const GroupSelection &selection, const DmiAttributeInfo &attribute) {
    if (selection.attributes.empty()) return true;
    const std::string name = Text(attribute.name), id = std::to_string(attribute.id);
    return std::any_of(selection.attributes.begin(), selection.attributes.end(),
                       [&](const std::string &a) { return a == name || a == id; });
}

GroupPlan PlanGroup(DmiHandle handle, DmiId compId, const DmiGroupInfo &group, const GroupSelection &selection) {
    GroupPlan plan{compId, group.id};
    plan.prefix = selection.prefix.empty() ? "dmi_" + MetricPart(Text(group.name), group.id) : selection.prefix;
    plan.title = "group '" + Text(group.name) + "' (" + Text(group.className) + ")";
    for (DmiUnsigned k = 0; group.keyList && group.keyList->list && k < group.keyList->size; ++k)
        plan.keys.push_back(group.keyList->list[k]);
    OutRecord<DmiAttributeList> attributes;
    Check("DmiListAttributes",
               DmiListAttributes(handle, DMI_FIRST, 0, 0, 0, compId, group.id, 0, attributes.slot()));
    LabelNames labels({"component"});
    for (DmiUnsigned i = 0; attributes && attributes->list && i < attributes->size; ++i) {
        const DmiAttributeInfo &a = attributes->list[i];
        const bool key = std::find(plan.keys.begin(), plan.keys.end(), a.id) != plan.keys.end();
        if (!key && !Wanted(selection, a)) continue;
        Column column{a.id, Text(a.name), a.type, ""};
        if (key || !Numeric(a.type)) column.label = labels.Claim(column.name, a.id);
        plan.columns.push_back(std::move(column));
    }
    return plan;
}

bool Matches(const GroupSelection &selection, const DmiGroupInfo &group) {
    if (selection.group && *selection.group != group.id) return false;
    return Text(group.className).rfind(selection.classPrefix, 0) == 0;
}

// The plans of every group of the module, in the order the provider lists them.
std::vector<GroupPlan> PlanModule(DmiHandle handle, const Module &module, const DmiComponentList &components) {
    std::vector<GroupPlan> plans;
    for (DmiUnsigned c = 0; components.list && c < components.size; ++c) {
        const DmiId compId = components.list[c].id;
        const auto forThis = [&](const GroupSelection &s) { return !s.component || *s.component == compId; };
        if (std::none_of(module.groups.begin(), module.groups.end(), forThis)) continue;
        OutRecord<DmiGroupList> groups;
        Check("DmiListGroups", DmiListGroups(handle, DMI_FIRST, 0, 0, 0, compId, 0, groups.slot()));
        for (DmiUnsigned g = 0; groups && groups->list && g < groups->size; ++g)
            for (const GroupSelection &selection : module.groups)
                if (forThis(selection) && Matches(selection, groups->list[g])) {
                    plans.push_back(PlanGroup(handle, compId, groups->list[g], selection));
                    break;
                }
    }
    return plans;
}

const DmiAttributeData *Find(const DmiAttributeValues *values, DmiId id) {
    for (DmiUnsigned i = 0; values && values->list && i < values->size; ++i)
        if (values->list[i].id == id) return &values->list[i];
    return nullptr;
}

void AddRow(const GroupPlan &plan, const DmiRowData &row, prometheus::Registry &registry) {
    prometheus::Labels common{{"component", std::to_string(plan.compId)}}, info;
    for (const Column &c : plan.columns) {
        const bool key = std::find(plan.keys.begin(), plan.keys.end(), c.id) != plan.keys.end();
        if (!key) continue;
        const DmiAttributeData *d = Find(row.keyList, c.id);
        if (!d) d = Find(row.values, c.id);
        if (d) common[c.label] = TextOf(d->data);
    }
    for (const Column &c : plan.columns) {
        const DmiAttributeData *d = Find(row.values, c.id);
        if (!d || common.count(c.label)) continue;
        if (!c.label.empty()) {
            info[c.label] = TextOf(d->data);
            continue;
        }
        if (!Numeric(d->data.type)) continue;
        auto &family = prometheus::BuildGauge()
                           .Name(plan.prefix + "_" + MetricPart(c.name, c.id))
                           .Help("DMI attribute '" + c.name + "' of " + plan.title)
                           .Register(registry);
        family.Add(common).Set(NumberOf(d->data));
    }
    if (info.empty()) return;
    info.insert(common.begin(), common.end());
    prometheus::BuildGauge().Name(plan.prefix + "_info").Help("Text attributes of " + plan.title).Register(registry)
        .Add(info).Set(1);
}

// Every row of the group, table rows one after the other by their keys. Rows are asked for
// whole: a provider refuses a request naming an attribute it does not support on this
// machine, and leaves such attributes out of a whole row.
void WalkRows(DmiHandle handle, const GroupPlan &plan, prometheus::Registry &registry) {
    std::unique_ptr<OutRecord<DmiMultiRowData>> previous;
    for (unsigned n = 0; n < kMaxRowsPerGroup && !plan.columns.empty(); ++n) {
        DmiAttributeValues *after = previous ? (*previous)->list[0].keyList : nullptr;
        DmiRowRequest request{plan.compId, plan.groupId, after ? DMI_NEXT : DMI_FIRST, after, nullptr};
        DmiMultiRowRequest requests{1, &request};
        auto data = std::make_unique<OutRecord<DmiMultiRowData>>();
        DmiErrorStatus status = DmiGetMultiple(handle, &requests, data->slot());
        if (status == DMIERR_ROW_NOT_FOUND) return; // past the last row, or no row at all
        Check("DmiGetMultiple", status);
        if (!*data || !(*data)->list || (*data)->size == 0) return;
        AddRow(plan, (*data)->list[0], registry);
        const DmiAttributeValues *keys = (*data)->list[0].keyList;
        if (!keys || keys->size == 0 || !keys->list) return;
        previous = std::move(data);
    }
}

} // namespace

void WalkModule(DmiHandle handle, const Module &module, prometheus::Registry &registry) {
    OutRecord<DmiComponentList> components;
    Check("DmiListComponents", DmiListComponents(handle, DMI_FIRST, 0, 0, 0, 0, components.slot()));
    if (!components) return;
    auto &info = prometheus::BuildGauge()
                     .Name("dmi_component_info")
                     .Help("A component of the provider, by id, with its name")
                     .Register(registry);
    for (DmiUnsigned c = 0; components->list && c < components->size; ++c)
        info.Add({{"component", std::to_string(components->list[c].id)},
                  {"name", LabelValue(Text(components->list[c].name))}})
            .Set(1);
    for (const GroupPlan &plan : PlanModule(handle, module, *components.get())) WalkRows(handle, plan, registry);
}

} // namespace dmi::exporter
