#include "provider/subscriber_queue.h"

#include "platform/dce/status.h"

namespace dmi::provider {

namespace {

DmiString StringOf(std::string &text) { return DmiString{static_cast<DmiUnsigned>(text.size()), text.data()}; }

std::string Count(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

SenderAddress::SenderAddress(std::string address, std::string transport)
    : address_(std::move(address)), transport_(std::move(transport)),
      strings_{StringOf(address_), StringOf(rpc_), StringOf(transport_)},
      record_{&strings_[0], &strings_[1], &strings_[2]} {}

SubscriberQueue::SubscriberQueue(SubscriberKey key, rpc::BindingRef binding, std::string senderAddress,
                                 std::size_t capacity, std::int64_t threshold, Failed failed, const Log &log,
                                 DeliveryPool &pool)
    : key_(std::move(key)), binding_(std::move(binding)), sender_(std::move(senderAddress), key_.transport),
      capacity_(capacity), failed_(std::move(failed)), log_(log), pool_(pool), threshold_(threshold) {}

SubscriberQueue::~SubscriberQueue() { Stop(); }

bool SubscriberQueue::Stop(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    if (stopped_) return true;
    stopping_ = true;
    ReportUnendedRun("stopped with the provider");
    const std::size_t dropped = waiting_.size();
    waiting_.clear();
    const auto idle = [this] { return !delivering_; };
    const bool ended = grace == std::chrono::milliseconds::max() ? (done_.wait(lock, idle), true)
                                                                  : done_.wait_for(lock, grace, idle);
    lock.unlock();
    if (dropped > 0)
        log_(LogLevel::kWarning, Count(dropped, "indication", "indications") + " to " + key_.Describe() +
                                     " not sent: the provider stops");
    const bool withdrawn = pool_.Withdraw(this, !ended);
    lock.lock();
    stopped_ = withdrawn;
    return withdrawn;
}

bool SubscriberQueue::Post(Indication indication) {
    bool reached = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || ended_ || stopping_) {
            log_(LogLevel::kDebug, std::string(indication.name) + " to " + key_.Describe() +
                                       " not sent: its subscription is ending");
            return false;
        }
        if (waiting_.size() < capacity_) {
            waiting_.push_back(std::move(indication));
        } else {
            reached = CountFailure(indication.name, "the queue is full, " +
                                                        Count(capacity_, "indication waits", "indications wait"));
        }
    }
    if (!reached) pool_.Schedule(this);
    return reached;
}

void SubscriberQueue::SetThreshold(std::int64_t threshold) {
    std::lock_guard lock(mutex_);
    threshold_ = threshold;
}

void SubscriberQueue::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ReportUnendedRun("ended");
    }
}

bool SubscriberQueue::Finished() const {
    std::lock_guard lock(mutex_);
    return (closed_ || ended_ || stopping_) && waiting_.empty() && !delivering_;
}

bool SubscriberQueue::Failing() const {
    std::lock_guard lock(mutex_);
    return failures_ > 0;
}

bool SubscriberQueue::HasWork() const {
    std::lock_guard lock(mutex_);
    return !stopping_ && !waiting_.empty();
}

std::string SubscriberQueue::RunEnded(const char *how) const {
    return "subscription of " + key_.Describe() + " " + how + " after " +
           Count(static_cast<std::size_t>(failures_), "failed delivery", "failed deliveries") +
           " in a row, the last: " + lastFailure_;
}

void SubscriberQueue::ReportUnendedRun(const char *how) {
    if (failures_ == 0 || ended_) return;
    log_(LogLevel::kWarning, RunEnded(how));
    failures_ = 0;
}

bool SubscriberQueue::CountFailure(const char *indication, const std::string &reason) {
    if (ended_) return false;
    ++failures_;
    lastFailure_ = reason;
    const std::string failure = std::string(indication) + " to " + key_.Describe() + " failed: " + reason;
    const std::string count = "; " + std::to_string(failures_) + " of " + std::to_string(threshold_) +
                              " failures in a row that end the subscription";
    // The first of a run, and the one that ends it, are warnings: one per failure would flood
    // the log while a subscriber is away.
    log_(failures_ == 1 ? LogLevel::kWarning : LogLevel::kDebug, failure + count);
    if (failures_ < threshold_) return false;
    log_(LogLevel::kWarning,
         RunEnded("dropped") + (waiting_.empty() ? std::string()
                                                 : "; " + Count(waiting_.size(), "waiting indication",
                                                                "waiting indications") + " discarded"));
    ended_ = true;
    waiting_.clear();
    return true;
}

std::string SubscriberQueue::Send(std::unique_lock<std::mutex> &lock, const Indication &next) {
    lock.unlock();
    std::string failure;
    try {
        if (!binding_) throw rpc::RpcException(rpc::RPC_S_INVALID_BINDING);
        next.send(binding_, static_cast<std::uint32_t>(key_.id), sender_.record());
    } catch (const rpc::RpcException &e) {
        failure = "status " + std::to_string(e.status());
    } catch (const std::exception &e) {
        failure = e.what();
    }
    lock.lock();
    return failure;
}

void SubscriberQueue::DeliverOne() {
    std::unique_lock lock(mutex_);
    if (stopping_ || waiting_.empty()) return;
    Indication next = std::move(waiting_.front());
    waiting_.pop_front();
    delivering_ = true;
    const bool debug = log_.enabled(LogLevel::kDebug);
    if (debug) log_(LogLevel::kDebug, std::string("sending ") + next.name + " to " + key_.Describe());
    const std::string failure = Send(lock, next);
    delivering_ = false;
    bool reached = false;
    if (failure.empty()) {
        if (failures_ > 0)
            log_(LogLevel::kInfo, "deliveries to " + key_.Describe() + " succeed again after " +
                                      Count(static_cast<std::size_t>(failures_), "failure", "failures"));
        failures_ = 0;
        if (debug) log_(LogLevel::kDebug, std::string(next.name) + " delivered to " + key_.Describe());
    } else {
        reached = CountFailure(next.name, failure);
    }
    done_.notify_all();
    lock.unlock();
    // The pool keeps the queue alive until this returns.
    if (reached) failed_(key_);
}

} // namespace dmi::provider
