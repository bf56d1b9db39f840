#include "figures.h"

namespace dmi::exporter {

Figures::Figures()
    : registry_(std::make_shared<prometheus::Registry>()),
      probes_(prometheus::BuildCounter()
                  .Name("dmi_exporter_probes_total")
                  .Help("Probes served, by module")
                  .Register(*registry_)),
      durations_(prometheus::BuildHistogram()
                     .Name("dmi_exporter_probe_duration_seconds")
                     .Help("How long probes took, by module")
                     .Register(*registry_)),
      failures_(prometheus::BuildCounter()
                    .Name("dmi_exporter_probe_failures_total")
                    .Help("Probes that failed, by cause: the DMI status, or what else stopped them")
                    .Register(*registry_)),
      targets_(prometheus::BuildGauge()
                   .Name("dmi_exporter_targets")
                   .Help("Targets probed and not yet reclaimed for idleness")
                   .Register(*registry_)
                   .Add({})),
      registrations_(prometheus::BuildGauge()
                         .Name("dmi_exporter_registrations")
                         .Help("Registrations held with providers, by purpose: probe or subscription")
                         .Register(*registry_)),
      unclaimed_(prometheus::BuildCounter()
                     .Name("dmi_exporter_unclaimed_indications_total")
                     .Help("Indications received for no target of this exporter")
                     .Register(*registry_)
                     .Add({})) {}

void Figures::Probed(const std::string &module, double seconds) {
    probes_.Add({{"module", module}}).Increment();
    static const prometheus::Histogram::BucketBoundaries kBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                  0.5,   1,    2.5,   5,    10};
    durations_.Add({{"module", module}}, kBuckets).Observe(seconds);
}

void Figures::Failed(const std::string &cause) { failures_.Add({{"cause", cause}}).Increment(); }

void Figures::Held(std::size_t targets, std::size_t probing, std::size_t subscribed) {
    targets_.Set(static_cast<double>(targets));
    registrations_.Add({{"purpose", "probe"}}).Set(static_cast<double>(probing));
    registrations_.Add({{"purpose", "subscription"}}).Set(static_cast<double>(subscribed));
}

void Figures::Unclaimed() { unclaimed_.Increment(); }

} // namespace dmi::exporter
