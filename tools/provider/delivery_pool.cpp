#include "provider/delivery_pool.h"

#include <algorithm>

namespace dmi::provider {

DeliveryPool::DeliveryPool(std::size_t threads) : maxThreads_(std::max<std::size_t>(threads, 1)) {}

DeliveryPool::~DeliveryPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void DeliveryPool::Schedule(Work *work) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !waiting_.insert(work).second) return;
    line_.push_back(work);
    // Threads are made as the line needs them, up to the bound.
    if (idle_ == 0 && threads_.size() < maxThreads_)
        threads_.emplace_back([this] { Run(); });
    else
        wake_.notify_one();
}

bool DeliveryPool::Withdraw(Work *work, bool delivering) {
    std::unique_lock lock(mutex_);
    std::erase(line_, work);
    waiting_.erase(work);
    if (delivering) return !serving_.contains(work);
    served_.wait(lock, [&] { return !serving_.contains(work); });
    return true;
}

std::size_t DeliveryPool::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::deque<DeliveryPool::Work *>::iterator DeliveryPool::Next() {
    const bool failingMayGo = failingServed_ < std::max<std::size_t>(1, maxThreads_ / 2);
    return std::find_if(line_.begin(), line_.end(), [&](Work *w) { return failingMayGo || !w->Failing(); });
}

void DeliveryPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || Next() != line_.end(); });
        --idle_;
        if (stopping_) return;
        auto next = Next();
        Work *work = *next;
        line_.erase(next);
        serving_.insert(work);
        const bool failing = work->Failing();
        failingServed_ += failing;
        lock.unlock();
        work->DeliverOne();
        lock.lock();
        serving_.erase(serving_.find(work));
        if (failing) {
            --failingServed_;
            wake_.notify_one(); // a failing subscriber left waiting may go now
        }
        // Looked at under the pool's lock, so that a post that came meanwhile and found
        // the work still in waiting_ is not lost.
        if (waiting_.contains(work)) {
            if (work->HasWork())
                line_.push_back(work);
            else
                waiting_.erase(work);
        }
        served_.notify_all();
    }
}

} // namespace dmi::provider
