#include "commands.h"
#include "fleet.h"
#include "records.h"
#include "values.h"

namespace dmi::cli {

void AddInfoCommands(CLI::App &app, Context &context) {
    auto *version = app.add_subcommand("version", "Show the provider's DMI level, description and file types");
    OnEachNode(version, context, [](Context &context) {
        Session session(context.connection);
        OutRecord<DmiString> level, description;
        OutRecord<DmiFileTypeList> types;
        Check("DmiGetVersion", DmiGetVersion(session.handle(), level.slot(),
                                             description.slot(), types.slot()));
        nlohmann::json fileTypes = nlohmann::json::array();
        std::string typeText;
        if (types && types->list)
            for (DmiUnsigned i = 0; i < types->size; ++i) {
                fileTypes.push_back(types->list[i]);
                typeText += (i ? ", " : "") + std::to_string(types->list[i]);
            }
        Table table({"FIELD", "VALUE"});
        table.Row({"DMI level", Text(level.get())});
        table.Row({"description", Text(description.get())});
        table.Row({"file types", typeText});
        context.output.Emit(table, {{"specLevel", Text(level.get())},
                                    {"description", Text(description.get())},
                                    {"fileTypes", fileTypes}});
    });

    auto *config = app.add_subcommand("config", "Show or set the language of this session");
    config->require_subcommand(1);
    OnEachNode(config->add_subcommand("get", "Show the session's language"), context, [](Context &context) {
        Session session(context.connection);
        OutRecord<DmiString> language;
        Check("DmiGetConfig", DmiGetConfig(session.handle(), language.slot()));
        context.output.Emit(Text(language.get()), {{"language", Text(language.get())}});
    });
    auto *set = config->add_subcommand("set", "Set the session's language");
    auto language = std::make_shared<std::string>();
    set->add_option("LANGUAGE", *language, "Language string, e.g. en|US|iso8859-1")->required();
    OnEachNode(set, context, [language](Context &context) {
        Session session(context.connection);
        DmiString text = StringOf(*language);
        Check("DmiSetConfig", DmiSetConfig(session.handle(), &text));
        context.output.Emit("language set", {{"language", *language}});
    });

    app.add_subcommand("transports", "List the transports this machine's RPC runtime supports")
        ->callback([&context] {
            DmiStringList *list = nullptr;
            Check("DmiListTransportTypes", DmiListTransportTypes(0, &list));
            Owned<DmiStringList> owned(list);
            Table table({"TRANSPORT"});
            nlohmann::json names = nlohmann::json::array();
            for (DmiUnsigned i = 0; list && list->list && i < list->size; ++i) {
                table.Row({Text(list->list[i])});
                names.push_back(Text(list->list[i]));
            }
            context.output.Emit(table, names);
        });
}

} // namespace dmi::cli
