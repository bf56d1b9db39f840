// Names of metrics and labels made from the names a provider gives its groups and attributes:
// "Speed (MHz)" becomes speed_mhz, fit for the exposition format and in its usual style.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "dmi/dmi.h"

namespace dmi::exporter {

// Lower case letters, digits and single underscores, not starting with a digit; empty when
// `text` has no letter or digit.
std::string SnakeCase(std::string_view text);

// A provider's text as a label value: valid UTF-8 (each bad byte replaced), at most
// kMaxLabelValue bytes.
constexpr std::size_t kMaxLabelValue = 1024;
std::string LabelValue(std::string_view text);

// The labels of one series, each name given once: a name already taken is told apart by
// the attribute's id.
class LabelNames {
public:
    explicit LabelNames(std::set<std::string> taken) : taken_(std::move(taken)) {}
    std::string Claim(std::string_view attributeName, DmiId id);

private:
    std::set<std::string> taken_;
};

} // namespace dmi::exporter
