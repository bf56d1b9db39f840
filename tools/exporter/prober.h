// A probe: the series of one target read with one module, in the text exposition format,
// with dmi_probe_success and dmi_probe_duration_seconds, and the target's indications.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "config.h"
#include "figures.h"
#include "targets.h"

namespace dmi::exporter {

// A request that names no valid target or module: the HTTP answer is 400 with the text.
class BadProbe : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// At most this many characters of target text.
constexpr std::size_t kMaxTargetText = 512;

class Prober {
public:
    // `reached` is told of a target whose probe reached its provider.
    Prober(const Config &config, TargetPool &pool, Figures &figures, std::function<void()> reached)
        : config_(config), pool_(pool), figures_(figures), reached_(std::move(reached)) {}

    // Throws BadProbe.
    std::string Probe(const std::string &target, const std::string &moduleName);

private:
    // The series read, or null with the cause of the failure and its description.
    std::shared_ptr<prometheus::Registry> Read(Target &target, const Module &module, std::string &cause,
                                               std::string &failure);
    void Told(const Target &target, std::optional<bool> before, const std::string &failure);

    const Config &config_;
    TargetPool &pool_;
    Figures &figures_;
    std::function<void()> reached_;
};

} // namespace dmi::exporter
