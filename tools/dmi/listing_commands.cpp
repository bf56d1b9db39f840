#include <iostream>

#include "commands.h"
#include "fleet.h"
#include "records.h"
#include "values.h"

namespace dmi::cli {
namespace {

nlohmann::json Optional(const DmiString *s) { return s ? nlohmann::json(Text(s)) : nlohmann::json(); }

nlohmann::json ComponentsJson(const DmiComponentList *list, Table &table) {
    nlohmann::json out = nlohmann::json::array();
    for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
        const DmiComponentInfo &c = list->list[i];
        table.Row({std::to_string(c.id), Text(c.name), Text(c.description), Text(c.pragma)});
        out.push_back({{"id", c.id}, {"name", Text(c.name)}, {"pragma", Optional(c.pragma)},
                       {"description", Optional(c.description)}, {"exactMatch", c.exactMatch != 0}});
    }
    return out;
}

nlohmann::json GroupsJson(const DmiGroupList *list, Table *table) {
    nlohmann::json out = nlohmann::json::array();
    for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
        const DmiGroupInfo &g = list->list[i];
        std::string keys;
        nlohmann::json keyIds = nlohmann::json::array();
        for (DmiUnsigned k = 0; g.keyList && g.keyList->list && k < g.keyList->size; ++k) {
            keys += (k ? "," : "") + std::to_string(g.keyList->list[k]);
            keyIds.push_back(g.keyList->list[k]);
        }
        if (table) table->Row({std::to_string(g.id), Text(g.name), Text(g.className), keys});
        out.push_back({{"id", g.id}, {"name", Text(g.name)}, {"className", Text(g.className)},
                       {"pragma", Optional(g.pragma)}, {"description", Optional(g.description)},
                       {"keys", keyIds}});
    }
    return out;
}

nlohmann::json AttributesJson(const DmiAttributeList *list, Table *table, const std::string &node) {
    nlohmann::json out = nlohmann::json::array();
    for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
        const DmiAttributeInfo &a = list->list[i];
        nlohmann::json enums = nlohmann::json::array();
        for (DmiUnsigned e = 0; a.enumList && a.enumList->list && e < a.enumList->size; ++e)
            enums.push_back({{"name", Text(a.enumList->list[e].name)}, {"value", a.enumList->list[e].value}});
        if (table)
            table->Row({std::to_string(a.id), Text(a.name), DataTypeName(a.type), AccessName(a.access),
                        StorageName(a.storage), std::to_string(a.maxSize)});
        out.push_back({{"node", node}, {"id", a.id}, {"name", Text(a.name)}, {"type", DataTypeName(a.type)},
                       {"access", AccessName(a.access)}, {"storage", StorageName(a.storage)},
                       {"maxSize", a.maxSize}, {"pragma", Optional(a.pragma)},
                       {"description", Optional(a.description)}, {"enumeration", enums}});
    }
    return out;
}

struct ComponentOptions {
    Walk walk;
    DmiId compId = 0;
    std::string className;
    std::vector<std::string> keys;
};

struct GroupOptions {
    Walk walk;
    DmiId compId = 0;
    DmiId groupId = 0;
    DmiId attribId = 0;
    DmiUnsigned maxCount = 0;
};

} // namespace

void AddListingCommands(CLI::App &app, Context &context) {
    auto copts = std::make_shared<ComponentOptions>();
    auto *components = app.add_subcommand("components", "List components, or those holding a group of a class");
    AddWalkOptions(components, copts->walk, "id", copts->compId);
    components->add_option("--class", copts->className, "Only components with a group of this class");
    components->add_option("--key", copts->keys, "ID=VALUE key of a row the class's group must hold (with --class)");
    OnEachNode(components, context, [copts](Context &context) {
        if (copts->className.empty() && !copts->keys.empty())
            throw std::invalid_argument("--key names a row of the class's group: it needs --class");
        Session session(context.connection);
        OutRecord<DmiComponentList> list;
        const Walk &w = copts->walk;
        if (copts->className.empty()) {
            Check("DmiListComponents", DmiListComponents(session.handle(), w.RequestMode(), w.maxCount,
                                                         w.pragma, w.description, copts->compId, list.slot()));
        } else {
            std::string className = copts->className;
            DmiString name = StringOf(className);
            AttributeValues keys;
            AddAssignments(keys, copts->keys, {});
            DmiErrorStatus status =
                DmiListComponentsByClass(session.handle(), w.RequestMode(), w.maxCount, w.pragma,
                                         w.description, copts->compId, &name,
                                         keys.empty() ? nullptr : keys.get(), list.slot());
            // No component holding the class is an empty listing, unless one id was asked for.
            if (status != DMIERR_COMPONENT_NOT_FOUND || w.RequestMode() == DMI_UNIQUE)
                Check("DmiListComponentsByClass", status);
        }
        Table table({"ID", "NAME", "DESCRIPTION", "PRAGMA"});
        nlohmann::json data = ComponentsJson(list.get(), table);
        context.output.Emit(table, data);
    });

    auto lopts = std::make_shared<GroupOptions>();
    auto *languages = app.add_subcommand("languages", "List the languages of a component");
    languages->add_option("COMPONENT", lopts->compId, "Component id")->required();
    languages->add_option("--max", lopts->maxCount, "At most this many (0: all)");
    OnEachNode(languages, context, [lopts](Context &context) {
        Session session(context.connection);
        OutRecord<DmiStringList> list;
        Check("DmiListLanguages", DmiListLanguages(session.handle(), lopts->maxCount, lopts->compId, list.slot()));
        Table table({"LANGUAGE"});
        nlohmann::json data = nlohmann::json::array();
        for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
            table.Row({Text(list->list[i])});
            data.push_back(Text(list->list[i]));
        }
        context.output.Emit(table, data);
    });

    auto nopts = std::make_shared<GroupOptions>();
    auto *classes = app.add_subcommand("classes", "List the class names of a component's groups");
    classes->add_option("COMPONENT", nopts->compId, "Component id")->required();
    classes->add_option("--max", nopts->maxCount, "At most this many (0: all)");
    OnEachNode(classes, context, [nopts](Context &context) {
        Session session(context.connection);
        OutRecord<DmiClassNameList> list;
        Check("DmiListClassNames", DmiListClassNames(session.handle(), nopts->maxCount, nopts->compId, list.slot()));
        Table table({"GROUP", "CLASS"});
        nlohmann::json data = nlohmann::json::array();
        for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
            table.Row({std::to_string(list->list[i].id), Text(list->list[i].className)});
            data.push_back({{"id", list->list[i].id}, {"className", Text(list->list[i].className)}});
        }
        context.output.Emit(table, data);
    });

    auto gopts = std::make_shared<GroupOptions>();
    auto *groups = app.add_subcommand("groups", "List the groups of a component");
    groups->add_option("COMPONENT", gopts->compId, "Component id")->required();
    AddWalkOptions(groups, gopts->walk, "group", gopts->groupId);
    OnEachNode(groups, context, [gopts](Context &context) {
        Session session(context.connection);
        OutRecord<DmiGroupList> list;
        const Walk &w = gopts->walk;
        Check("DmiListGroups", DmiListGroups(session.handle(), w.RequestMode(), w.maxCount, w.pragma,
                                             w.description, gopts->compId, gopts->groupId, list.slot()));
        Table table({"ID", "NAME", "CLASS", "KEYS"});
        nlohmann::json data = GroupsJson(list.get(), &table);
        context.output.Emit(table, data);
    });

    auto aopts = std::make_shared<GroupOptions>();
    auto *attributes = app.add_subcommand("attributes", "List the attributes of a group");
    attributes->add_option("COMPONENT", aopts->compId, "Component id")->required();
    attributes->add_option("GROUP", aopts->groupId, "Group id")->required();
    AddWalkOptions(attributes, aopts->walk, "attribute", aopts->attribId);
    OnEachNode(attributes, context, [aopts](Context &context) {
        Session session(context.connection);
        OutRecord<DmiAttributeList> list;
        const Walk &w = aopts->walk;
        Check("DmiListAttributes",
              DmiListAttributes(session.handle(), w.RequestMode(), w.maxCount, w.pragma, w.description,
                                aopts->compId, aopts->groupId, aopts->attribId, list.slot()));
        Table table({"ID", "NAME", "TYPE", "ACCESS", "STORAGE", "MAXSIZE"});
        nlohmann::json data = AttributesJson(list.get(), &table, NodeText(context.connection));
        context.output.Emit(table, data);
    });

    auto *treeCommand = app.add_subcommand("tree", "Show every component with its groups and attributes");
    OnEachNode(treeCommand, context, [](Context &context) {
        Session session(context.connection);
        OutRecord<DmiComponentList> comps;
        Check("DmiListComponents", DmiListComponents(session.handle(), DMI_FIRST, 0, 0, 0, 0, comps.slot()));
        nlohmann::json tree = nlohmann::json::array();
        std::string text;
        for (DmiUnsigned c = 0; comps && comps->list && c < comps->size; ++c) {
            const DmiComponentInfo &comp = comps->list[c];
            text += std::to_string(comp.id) + "  " + Text(comp.name) + "\n";
            OutRecord<DmiGroupList> groups;
            Check("DmiListGroups", DmiListGroups(session.handle(), DMI_FIRST, 0, 0, 0, comp.id, 0, groups.slot()));
            nlohmann::json groupsJson = GroupsJson(groups.get(), nullptr);
            for (DmiUnsigned g = 0; groups && groups->list && g < groups->size; ++g) {
                const DmiGroupInfo &group = groups->list[g];
                text += "    " + std::to_string(group.id) + "  " + Text(group.name) + "  [" + Text(group.className) + "]\n";
                OutRecord<DmiAttributeList> attrs;
                Check("DmiListAttributes", DmiListAttributes(session.handle(), DMI_FIRST, 0, 0, 0, comp.id,
                                                             group.id, 0, attrs.slot()));
                groupsJson[g]["attributes"] = AttributesJson(attrs.get(), nullptr, NodeText(context.connection));
                for (DmiUnsigned a = 0; attrs && attrs->list && a < attrs->size; ++a) {
                    const DmiAttributeInfo &attr = attrs->list[a];
                    text += "        " + std::to_string(attr.id) + "  " + Text(attr.name) + "  (" +
                            DataTypeName(attr.type) + ", " + AccessName(attr.access) + ")\n";
                }
            }
            tree.push_back({{"node", NodeText(context.connection)}, {"id", comp.id}, {"name", Text(comp.name)},
                            {"groups", groupsJson}});
        }
        if (!text.empty()) text.pop_back();
        context.output.Emit(text, tree);
    });
}

} // namespace dmi::cli
