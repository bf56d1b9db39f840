// Reading this machine's description files under a root folder (a setting, so tests can
// point it at a tree of their own). Every read is bounded; a file that is not there or may
// not be read is "no value", but one that cannot be opened now for want of descriptors or
// memory raises MachineUnreadable, so that a call fails instead of reading as no rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dmi::provider {

struct MachineUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class MachineFiles {
public:
    explicit MachineFiles(std::filesystem::path root) : root_(std::move(root)) {}

    // The whole file, at most 1 MiB.
    std::optional<std::string> Text(const std::string &relative) const;
    // The first line, without surrounding blanks; null when empty.
    std::optional<std::string> Line(const std::string &relative) const;
    std::optional<std::int64_t> Number(const std::string &relative) const;
    // Names of the entries of a folder, sorted, at most 4096.
    std::vector<std::string> Entries(const std::string &relative) const;
    bool Exists(const std::string &relative) const;

private:
    std::filesystem::path Resolve(const std::string &relative) const { return root_ / relative; }
    std::filesystem::path root_;
};

std::string Trim(const std::string &text);
std::optional<std::int64_t> ParseNumber(const std::string &text);
// "KEY=value" lines, quotes taken off the values.
std::map<std::string, std::string> ParseKeyValues(const std::string &text);
// "key : value" blocks separated by blank lines, as in the processor list.
std::vector<std::map<std::string, std::string>> ParseColonBlocks(const std::string &text);

} // namespace dmi::provider
