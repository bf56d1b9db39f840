// The indications waiting for one subscriber, sent in order by the delivery pool's threads,
// one at a time, so that a slow or dead subscriber holds up one thread and nobody else. The
// queue is bounded: an indication that finds it full is a failed delivery. Consecutive
// failures up to the subscription's threshold end it: `failed` is called once from a
// delivering thread when a delivery was the last failure, and Post returns true when a full
// queue was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/rpc/binding.h"
#include "provider/delivery_pool.h"
#include "provider/log.h"
#include "provider/subscription.h"

namespace dmi::provider {

struct Indication {
    const char *name;
    // Sends the indication under the subscriber's handle, naming the provider as `sender`;
    // throws on a failure to deliver.
    std::function<void(const rpc::BindingRef &binding, std::uint32_t handle, DmiNodeAddress *sender)> send;
};

// The provider's own address on the subscriber's transport, as indications name it.
class SenderAddress {
public:
    SenderAddress(std::string address, std::string transport);
    SenderAddress(const SenderAddress &) = delete;
    SenderAddress &operator=(const SenderAddress &) = delete;
    DmiNodeAddress *record() { return &record_; }

private:
    std::string address_, rpc_ = "DCE", transport_;
    DmiString strings_[3];
    DmiNodeAddress record_;
};

class SubscriberQueue final : public DeliveryPool::Work {
public:
    using Failed = std::function<void(const SubscriberKey &)>;

    // A null binding (an address that can't be reached) fails every delivery.
    SubscriberQueue(SubscriberKey key, rpc::BindingRef binding, std::string senderAddress, std::size_t capacity,
                    std::int64_t threshold, Failed failed, const Log &log, DeliveryPool &pool);
    // Stop(), waiting as long as a delivery in progress takes.
    ~SubscriberQueue();
    SubscriberQueue(const SubscriberQueue &) = delete;
    SubscriberQueue &operator=(const SubscriberQueue &) = delete;

    bool Post(Indication indication);
    void SetThreshold(std::int64_t threshold);
    // No more posts; what waits is still sent.
    void Close();
    // Closed and everything sent.
    bool Finished() const;
    // Drops what waits. False when a delivery in progress did not end within `grace`: its
    // thread is then left to it, and the queue must never be destroyed (for a provider
    // that is exiting).
    bool Stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());
    const SubscriberKey &key() const { return key_; }

    void DeliverOne() override;
    bool HasWork() const override;
    bool Failing() const override;

private:
    // Under mutex_, unlocked meanwhile: sends `next`; "" or why it failed.
    std::string Send(std::unique_lock<std::mutex> &lock, const Indication &next);
    // Under mutex_: logs a failed delivery of `indication` for `reason`; true when this failure
    // reached the threshold.
    bool CountFailure(const char *indication, const std::string &reason);
    // Under mutex_: the last word on a run of failures that the threshold did not end, when
    // the subscription ends `how` another way.
    void ReportUnendedRun(const char *how);
    std::string RunEnded(const char *how) const;

    const SubscriberKey key_;
    const rpc::BindingRef binding_;
    SenderAddress sender_;
    const std::size_t capacity_;
    const Failed failed_;
    const Log &log_;
    DeliveryPool &pool_;

    mutable std::mutex mutex_;
    std::condition_variable done_; // a delivery ended
    std::deque<Indication> waiting_;
    std::int64_t threshold_;
    std::int64_t failures_ = 0; // in a row
    std::string lastFailure_;
    bool ended_ = false;   // the threshold was reached
    bool closed_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    bool delivering_ = false;
};

} // namespace dmi::provider
