// What the browser prints: aligned tables for people, JSON for scripts.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dmi::cli {

class Table {
public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void Print(std::ostream &out) const;

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// Every command fills both forms and prints the one asked for.
struct Output {
    bool json = false;
    void Emit(const Table &table, const nlohmann::json &data) const;
    void Emit(const std::string &text, const nlohmann::json &data) const;
};

} // namespace dmi::cli
