// Indications from every target: one listener for them all, delivering to the target whose
// subscriber id the provider sends them with, and one subscription at each target reached,
// made, checked, renewed and removed by the keeper's thread.
#pragma once

#include <chrono>

#include "figures.h"
#include "targets.h"

namespace dmi::exporter {

class IndicationFeed {
public:
    struct Settings {
        std::chrono::seconds lifetime{3600}; // of a subscription; renewed at half of it
        std::chrono::seconds check{30};      // between checks, and between attempts to subscribe
    };
    // Starts the listener; throws cli::DmiFailure when it cannot. One feed in a process.
    IndicationFeed(TargetPool &pool, Figures &figures, Settings settings);
    ~IndicationFeed();
    IndicationFeed(const IndicationFeed &) = delete;
    IndicationFeed &operator=(const IndicationFeed &) = delete;

    // Subscribes a target reached and not yet subscribed, checks that the provider still
    // holds the subscription of one that is, and renews one half through its life.
    void Tend(Target &target);
    // Removes the subscription of a target about to be dropped.
    void Forget(Target &target);

    // The callbacks' way in.
    void Deliver(DmiUnsigned handle, const char *kind, const std::string &eventClass = "");

private:
    void Subscribe(Target &target);

    TargetPool &pool_;
    Figures &figures_;
    Settings settings_;
};

} // namespace dmi::exporter
