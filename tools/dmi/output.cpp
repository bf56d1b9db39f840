#include "output.h"

#include <algorithm>
#include <iostream>

namespace dmi::cli {

void Table::Print(std::ostream &out) const {
    std::vector<std::size_t> widths(headers_.size(), 0);
    auto measure = [&](const std::vector<std::string> &cells) {
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    };
    measure(headers_);
    for (const auto &row : rows_) measure(row);

    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            std::string cell = i < cells.size() ? cells[i] : "";
            if (i + 1 < widths.size()) cell.resize(widths[i], ' ');
            text += cell;
            if (i + 1 < widths.size()) text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    line(headers_);
    std::vector<std::string> rule;
    for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
    line(rule);
    for (const auto &row : rows_) line(row);
}

void Output::Emit(const Table &table, const nlohmann::json &data) const {
    if (capture) *capture = {table, "", data};
    else if (json) std::cout << data.dump(2) << '\n';
    else table.Print(std::cout);
}

void Output::Emit(const std::string &text, const nlohmann::json &data) const {
    if (capture) *capture = {std::nullopt, text, data};
    else if (json) std::cout << data.dump(2) << '\n';
    else std::cout << text << '\n';
}

} // namespace dmi::cli
