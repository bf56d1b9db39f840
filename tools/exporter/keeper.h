// The thread that looks after the targets between probes: reclaims those idle, and tends
// their subscriptions when indications are wanted. Every subscription is handled on this
// one thread (and at the end on the one stopping it): the browser's session code that they
// go through times its calls in state meant for one thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "figures.h"
#include "indication_feed.h"
#include "targets.h"

namespace dmi::exporter {

class Keeper {
public:
    // `feed` may be null: no indications. Starts the thread.
    Keeper(TargetPool &pool, IndicationFeed *feed, Figures &figures, Clock::duration idle);
    // Stops the thread, then removes every subscription and registration.
    ~Keeper();
    Keeper(const Keeper &) = delete;
    Keeper &operator=(const Keeper &) = delete;

    // A probe reached its target: one not subscribed yet is, without waiting for the next round.
    void Reached();

private:
    void Run();
    void Round();

    TargetPool &pool_;
    IndicationFeed *feed_;
    Figures &figures_;
    const Clock::duration idle_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false, woken_ = false;
    std::thread thread_;
};

} // namespace dmi::exporter
