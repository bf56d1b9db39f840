#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "fleet.h"
#include "records.h"
#include "status_names.h"
#include "values.h"

namespace dmi::cli {
namespace {

struct Options {
    DmiId compId = 0;
    DmiId groupId = 0;
    std::string file;
    std::string language;
    int fileType = DMI_MIF_FILE_DATA;
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's contents as the one file of an add request.
struct FileData {
    explicit FileData(const Options &o) : contents(ReadFile(o.file)) {
        string = StringOf(contents);
        info = DmiFileDataInfo{static_cast<DmiFileType>(o.fileType), &string};
        list = DmiFileDataList{1, &info};
    }
    std::string contents;
    DmiString string{};
    DmiFileDataInfo info{};
    DmiFileDataList list{};
};

// The provider's syntax errors are the useful part of a failed add: print them first.
void Report(const char *call, DmiErrorStatus status, const DmiStringList *errors,
            const Output &output, nlohmann::json done) {
    nlohmann::json lines = nlohmann::json::array();
    std::string text; // written at once: other nodes' threads may be writing theirs
    for (DmiUnsigned i = 0; errors && errors->list && i < errors->size; ++i) {
        lines.push_back(Text(errors->list[i]));
        text += NodeTag() + Text(errors->list[i]) + '\n';
    }
    if (!output.json || !DmiSucceeded(status)) std::cerr << text << std::flush;
    Check(call, status);
    done["errors"] = lines;
    output.Emit(done.contains("compId") ? "component " + std::to_string(done["compId"].get<DmiId>()) + " added"
                : done.contains("groupId") ? "group " + std::to_string(done["groupId"].get<DmiId>()) + " added"
                                           : std::string("language added"),
                done);
}

void AddFileOptions(CLI::App *command, Options &o) {
    command->add_option("FILE", o.file, "MIF file")->required()->check(CLI::ExistingFile);
    command->add_option("--file-type", o.fileType, "DMI file type of the data")->capture_default_str();
}

} // namespace

void AddDatabaseCommands(CLI::App &app, Context &context) {
    auto o = std::make_shared<Options>();

    auto *addComponent = app.add_subcommand("add-component", "Install a component from a MIF file");
    AddFileOptions(addComponent, *o);
    OnEachNode(addComponent, context, [o](Context &context) {
        Session session(context.connection);
        FileData file(*o);
        DmiId compId = 0;
        OutRecord<DmiStringList> errors;
        DmiErrorStatus status = DmiAddComponent(session.handle(), &file.list, &compId, errors.slot());
        Report("DmiAddComponent", status, errors.get(), context.output, {{"compId", compId}});
    });

    auto *addLanguage = app.add_subcommand("add-language", "Add a language mapping to a component from a MIF file");
    addLanguage->add_option("COMPONENT", o->compId, "Component id")->required();
    AddFileOptions(addLanguage, *o);
    OnEachNode(addLanguage, context, [o](Context &context) {
        Session session(context.connection);
        FileData file(*o);
        OutRecord<DmiStringList> errors;
        DmiErrorStatus status = DmiAddLanguage(session.handle(), &file.list, o->compId, errors.slot());
        Report("DmiAddLanguage", status, errors.get(), context.output, nlohmann::json::object());
    });

    auto *addGroup = app.add_subcommand("add-group", "Add a group to a component from a MIF file");
    addGroup->add_option("COMPONENT", o->compId, "Component id")->required();
    AddFileOptions(addGroup, *o);
    OnEachNode(addGroup, context, [o](Context &context) {
        Session session(context.connection);
        FileData file(*o);
        DmiId groupId = 0;
        OutRecord<DmiStringList> errors;
        DmiErrorStatus status = DmiAddGroup(session.handle(), &file.list, o->compId, &groupId, errors.slot());
        Report("DmiAddGroup", status, errors.get(), context.output, {{"groupId", groupId}});
    });

    auto *deleteComponent = app.add_subcommand("delete-component", "Remove a component");
    deleteComponent->add_option("COMPONENT", o->compId, "Component id")->required();
    OnEachNode(deleteComponent, context, [o](Context &context) {
        Session session(context.connection);
        Check("DmiDeleteComponent", DmiDeleteComponent(session.handle(), o->compId));
        context.output.Emit("component deleted", {{"compId", o->compId}});
    });

    auto *deleteLanguage = app.add_subcommand("delete-language", "Remove a language mapping from a component");
    deleteLanguage->add_option("COMPONENT", o->compId, "Component id")->required();
    deleteLanguage->add_option("LANGUAGE", o->language, "Language string")->required();
    OnEachNode(deleteLanguage, context, [o](Context &context) {
        Session session(context.connection);
        DmiString language = StringOf(o->language);
        Check("DmiDeleteLanguage", DmiDeleteLanguage(session.handle(), &language, o->compId));
        context.output.Emit("language deleted", {{"compId", o->compId}, {"language", o->language}});
    });

    auto *deleteGroup = app.add_subcommand("delete-group", "Remove a group from a component");
    deleteGroup->add_option("COMPONENT", o->compId, "Component id")->required();
    deleteGroup->add_option("GROUP", o->groupId, "Group id")->required();
    OnEachNode(deleteGroup, context, [o](Context &context) {
        Session session(context.connection);
        Check("DmiDeleteGroup", DmiDeleteGroup(session.handle(), o->compId, o->groupId));
        context.output.Emit("group deleted", {{"compId", o->compId}, {"groupId", o->groupId}});
    });
}

} // namespace dmi::cli
