// The threads that deliver indications, shared by every subscriber: a subscriber with
// something to send waits in one line, and a thread that takes it sends one indication and
// puts it back at the end while more wait. One subscriber is served by one thread at a
// time, so its indications go in order; a subscriber whose delivery hangs holds one thread,
// and the others are served as long as one thread is left. Subscribers whose last delivery
// failed are served by half the threads at most, so that many dead ones, each holding a
// thread until the delivery timeout, never hold up the live ones.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace dmi::provider {

// Enough that a few subscribers that hang until the delivery timeout hold up nobody.
inline constexpr std::size_t kDeliveryThreads = 16;

class DeliveryPool {
public:
    class Work {
    public:
        // Sends the next indication, if one waits and the work has not stopped.
        virtual void DeliverOne() = 0;
        virtual bool HasWork() const = 0;
        // Its last delivery failed.
        virtual bool Failing() const = 0;

    protected:
        ~Work() = default;
    };

    explicit DeliveryPool(std::size_t threads = kDeliveryThreads);
    // Waits for the deliveries in progress.
    ~DeliveryPool();
    DeliveryPool(const DeliveryPool &) = delete;
    DeliveryPool &operator=(const DeliveryPool &) = delete;

    // `work` has something to send; it waits in line unless it is there already.
    void Schedule(Work *work);
    // Out of the line, and no thread is in `work` when it returns, unless one is in a
    // delivery: then false, and `work` must outlive that delivery.
    bool Withdraw(Work *work, bool delivering);
    std::size_t threadCount() const;

private:
    void Run();
    // The first work in line that a thread may take now.
    std::deque<Work *>::iterator Next();

    const std::size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable served_;
    std::deque<Work *> line_;
    std::unordered_set<Work *> waiting_; // in line_, or in service with more to come
    std::unordered_multiset<Work *> serving_;
    std::size_t idle_ = 0;
    std::size_t failingServed_ = 0; // threads in a delivery to a failing subscriber
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace dmi::provider
