#include "metric_names.h"

#include <cctype>

namespace dmi::exporter {

std::string SnakeCase(std::string_view text) {
    std::string out;
    bool gap = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            if (gap && !out.empty()) out += '_';
            out += static_cast<char>(std::tolower(c));
            gap = false;
        } else {
            gap = true;
        }
    }
    if (!out.empty() && std::isdigit(static_cast<unsigned char>(out.front()))) out.insert(0, "_");
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5                 ? 4 : 0;
    if (length == 0 || length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) >= 0x90))
        return 0;
    return length;
}

} // namespace

std::string LabelValue(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t length = SequenceLength(text);
        std::string_view piece = length ? text.substr(0, length) : std::string_view("\xEF\xBF\xBD");
        if (out.size() + piece.size() > kMaxLabelValue) break;
        out += piece;
        text.remove_prefix(length ? length : 1);
    }
    return out;
}

std::string LabelNames::Claim(std::string_view attributeName, DmiId id) {
    std::string name = SnakeCase(attributeName);
    if (name.empty()) name = "attribute";
    if (taken_.count(name)) name += "_" + std::to_string(id);
    while (taken_.count(name)) name += "_";
    taken_.insert(name);
    return name;
}

} // namespace dmi::exporter
