// The exporter's own figures, served on /metrics: probes and their durations by module,
// failures by cause, targets and the registrations held for them, indications received.
#pragma once

#include <memory>
#include <string>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace dmi::exporter {

class Figures {
public:
    Figures();
    const std::shared_ptr<prometheus::Registry> &registry() const { return registry_; }

    void Probed(const std::string &module, double seconds);
    // `cause`: the DMI status that failed the probe by its name, or what else it was.
    void Failed(const std::string &cause);
    void Held(std::size_t targets, std::size_t probing, std::size_t subscribed);
    // An indication whose subscriber id names no target of ours: a subscription left over
    // from an earlier run, say.
    void Unclaimed();

private:
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter> &probes_;
    prometheus::Family<prometheus::Histogram> &durations_;
    prometheus::Family<prometheus::Counter> &failures_;
    prometheus::Gauge &targets_;
    prometheus::Family<prometheus::Gauge> &registrations_;
    prometheus::Counter &unclaimed_;
};

} // namespace dmi::exporter
