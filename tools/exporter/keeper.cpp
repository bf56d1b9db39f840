#include "keeper.h"

namespace dmi::exporter {

Keeper::Keeper(TargetPool &pool, IndicationFeed *feed, Figures &figures, Clock::duration idle)
    : pool_(pool), feed_(feed), figures_(figures), idle_(idle), thread_([this] { Run(); }) {}

Keeper::~Keeper() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    for (const std::shared_ptr<Target> &target : pool_.TakeIdle(Clock::duration::zero()))
        if (feed_) feed_->Forget(*target);
}

void Keeper::Reached() {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Keeper::Run() {
    std::unique_lock guard(lock_);
    while (!stop_) {
        wake_.wait_for(guard, std::chrono::seconds(1), [this] { return stop_ || woken_; });
        if (stop_) return;
        woken_ = false;
        guard.unlock();
        Round();
        guard.lock();
    }
}

void Keeper::Round() {
    for (const std::shared_ptr<Target> &target : pool_.TakeIdle(idle_))
        if (feed_) feed_->Forget(*target);
    std::size_t probing = 0, subscribed = 0;
    std::vector<std::shared_ptr<Target>> targets = pool_.All();
    for (const std::shared_ptr<Target> &target : targets) {
        if (feed_) feed_->Tend(*target);
        probing += target->holdsRegistration();
        subscribed += target->subscription != nullptr;
    }
    figures_.Held(targets.size(), probing, subscribed);
}

} // namespace dmi::exporter
