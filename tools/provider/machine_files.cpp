/*
 * Reads files and folders under the root and turns their text into lines, numbers and maps. Number
 * builds on Line and Line on Text, so Text alone decides whether a failure becomes an empty
 * optional or MachineUnreadable. The parsers below work on text already read and touch no files.
 */
#include "provider/machine_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

namespace dmi::provider {

namespace {
constexpr std::size_t kMostBytes = 1 << 20;
constexpr std::size_t kMostEntries = 4096;

bool ShortOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }
} // namespace

std::string Trim(const std::string &text) {
    std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> ParseNumber(const std::string &text) {
    std::string trimmed = Trim(text);
    if (trimmed.empty()) return std::nullopt;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number. Text behind the digits is accepted: "8192 KB" gives 8192, while "none" leaves
    // `end` at the start and gives nothing.
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(trimmed.c_str(), &end, 10);
    if (errno != 0 || end == trimmed.c_str()) return std::nullopt;
    return value;
}

std::optional<std::string> MachineFiles::Text(const std::string &relative) const {
    const std::filesystem::path path = Resolve(relative);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (ShortOfResources(errno)) throw MachineUnreadable(path.string() + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // The size is checked before each read, so the last one can overshoot the bound by up to 4095
    // bytes; the resize below cuts them off.
    while (text.size() < kMostBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    // Saved before close, which may overwrite errno.
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    if (got < 0) {
        if (ShortOfResources(error)) throw MachineUnreadable(path.string() + ": " + std::strerror(error));
        return std::nullopt;
    }
    if (text.size() > kMostBytes) text.resize(kMostBytes);
    return text;
}

std::optional<std::string> MachineFiles::Line(const std::string &relative) const {
    std::optional<std::string> text = Text(relative);
    if (!text) return std::nullopt;
    // A blank first line gives null even if later lines hold text.
    std::string line = Trim(text->substr(0, text->find('\n')));
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::int64_t> MachineFiles::Number(const std::string &relative) const {
    std::optional<std::string> line = Line(relative);
    return line ? ParseNumber(*line) : std::nullopt;
}

std::vector<std::string> MachineFiles::Entries(const std::string &relative) const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(Resolve(relative), error), end; !error && it != end;
         it.increment(error)) {
        // The bound applies before the sort, so in a larger folder the order of the directory
        // decides which names stay.
        if (names.size() >= kMostEntries) break;
        names.push_back(it->path().filename().string());
    }
    if (error && ShortOfResources(error.value()))
        throw MachineUnreadable(Resolve(relative).string() + ": " + error.message());
    std::sort(names.begin(), names.end());
    return names;
}

bool MachineFiles::Exists(const std::string &relative) const {
    // With an error code nothing is thrown; a failed check counts as absent.
    std::error_code error;
    return std::filesystem::exists(Resolve(relative), error);
}

std::map<std::string, std::string> ParseKeyValues(const std::string &text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos || Trim(line).starts_with("#")) continue;
        std::string value = Trim(line.substr(equals + 1));
        // The length test keeps a lone quote from serving as both opening and closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // A repeated key keeps its last value.
        values[Trim(line.substr(0, equals))] = value;
    }
    return values;
}

std::vector<std::map<std::string, std::string>> ParseColonBlocks(const std::string &text) {
    std::vector<std::map<std::string, std::string>> blocks(1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (Trim(line).empty()) {
            // Opens a new block only after one with keys, so several blank lines in a row separate
            // like one.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        blocks.back()[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
    }
    // Drops the block left open by a final blank line, or by text without keys, which thus gives
    // an empty list.
    if (blocks.back().empty()) blocks.pop_back();
    return blocks;
}

} // namespace dmi::provider
