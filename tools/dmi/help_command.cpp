#include <algorithm>
#include <iostream>

#include "commands.h"

namespace dmi::cli {
namespace {

std::size_t EditDistance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The command `names` leads to, from `app` down; throws UnknownCommand for a name it lacks.
const CLI::App *Find(const CLI::App &app, const std::vector<std::string> &names) {
    const CLI::App *at = &app;
    for (const std::string &name : names) {
        const CLI::App *next = nullptr;
        for (const CLI::App *sub : at->get_subcommands([](const CLI::App *) { return true; }))
            if (sub->get_name() == name) next = sub;
        if (!next) throw UnknownCommand(*at, name);
        at = next;
    }
    return at;
}

} // namespace

UnknownCommand::UnknownCommand(const CLI::App &app, const std::string &name)
    : std::invalid_argument(Message(app, name)) {}

std::string UnknownCommand::Message(const CLI::App &app, const std::string &name) {
    std::string best;
    std::size_t bestDistance = (name.size() + 1) / 2 + 1; // closer than half the word
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        const std::string &known = sub->get_name();
        bool prefix = name.size() >= 3 && known.rfind(name, 0) == 0;
        std::size_t distance = prefix ? 1 : EditDistance(name, known);
        if (distance < bestDistance) best = known, bestDistance = distance;
    }
    std::string text = "unknown command '" + name + "'";
    if (!best.empty()) text += "; did you mean '" + best + "'?";
    return text + " ('dmi help' lists the commands)";
}

void AddHelpCommand(CLI::App &app) {
    auto names = std::make_shared<std::vector<std::string>>();
    auto *help = app.add_subcommand("help", "Show the help of the browser, or of one command");
    help->add_option("COMMAND", *names, "A command, and a subcommand of it (config get)");
    help->callback([&app, names] { std::cout << Find(app, *names)->help(); });
}

} // namespace dmi::cli
