// What the browser prints: aligned tables for people, JSON for scripts.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dmi::cli {

class Table {
public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void Print(std::ostream &out) const;
    const std::vector<std::string> &headers() const { return headers_; }
    const std::vector<std::vector<std::string>> &rows() const { return rows_; }

private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// What a command emitted on one of several nodes, kept to be printed with the others'.
struct Captured {
    std::optional<Table> table;
    std::string text;
    nlohmann::json json;
};

// Every command fills both forms and prints the one asked for, or keeps both in `capture`.
struct Output {
    bool json = false;
    Captured *capture = nullptr;
    void Emit(const Table &table, const nlohmann::json &data) const;
    void Emit(const std::string &text, const nlohmann::json &data) const;
};

} // namespace dmi::cli
