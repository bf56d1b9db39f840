// Delivery of indications: watches component 1's subscription and filter tables, keeps one
// SubscriberQueue per live subscription, served by a bounded pool of threads, and sends each
// change of the database's schema to every subscriber and each event to those whose filters
// accept it. A thread of its own
// sends the expiration notices when their dates come and ends subscriptions (expired, or
// past their failure threshold) by deleting their rows.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/database.h"
#include "provider/delivery_security.h"
#include "provider/log.h"
#include "provider/subscriber_queue.h"
#include "provider/subscription.h"

namespace dmi::provider {

// The event that SIGUSR1 makes the provider raise.
inline constexpr const char *kTestEventClass = "DMICLIENT|Test Event|1.0";
inline constexpr std::uint32_t kTestEventSeverity = 0x002; // information

struct Event {
    DmiId compId = 0;
    std::string className; // of the group that generates it
    std::uint32_t severity = 0;
    AttributeValueList values;
};

class IndicationEngine final : public DatabaseObserver {
public:
    // `senderAddresses`: protocol sequence name to the provider's address text on it.
    // Deliveries authenticate as `delivery` says, with contexts of `mechanism`.
    IndicationEngine(Database &database, const Log &log, std::size_t queueCapacity,
                     std::map<std::string, std::string> senderAddresses,
                     std::size_t deliveryThreads = kDeliveryThreads, DeliverySecurity delivery = {},
                     std::shared_ptr<rpc::SecurityMechanism> mechanism = nullptr);
    ~IndicationEngine() override;

    // Takes the subscriptions already in the tables and starts the timer; the engine must
    // be an observer of the database by then.
    void Start();
    // Ends every delivery, waiting up to `grace` for each one in progress; returns how many
    // were still in progress and are left to run until the process exits.
    std::size_t Stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());
    void RaiseEvent(const Event &event);
    std::size_t subscriberCount() const;
    std::size_t deliveryThreadCount() const { return pool_.threadCount(); }

    void ComponentAdded(const ComponentSummary &summary) override;
    void ComponentDeleted(DmiId compId) override;
    void LanguageAdded(DmiId compId, const std::string &language) override;
    void LanguageDeleted(DmiId compId, const std::string &language) override;
    void GroupAdded(DmiId compId, const GroupSummary &summary) override;
    void GroupDeleted(DmiId compId, DmiId groupId) override;
    void RowAdded(const RowSnapshot &row) override;
    void RowChanged(const RowSnapshot &row) override;
    void RowDeleted(const RowSnapshot &row) override;

private:
    struct Subscriber {
        Subscription subscription;
        std::unique_ptr<SubscriberQueue> queue;
        bool warned = false;
        bool expiring = false;
    };
    struct FilterRow {
        Filter filter;
        RowSnapshot row;
    };

    void Keep(const RowSnapshot &row);
    void Forget(const RowSnapshot &row);
    void Broadcast(const Indication &indication);
    std::unique_ptr<SubscriberQueue> NewQueue(const Subscription &subscription);
    void TimerLoop();
    // Under mutex_: posts the notices that are due; returns when to look next.
    WallClock::time_point SendDueNotices(WallClock::time_point now);
    void End(const SubscriberKey &key);

    Database &database_;
    const Log &log_;
    const std::size_t queueCapacity_;
    const std::map<std::string, std::string> senderAddresses_;
    const DeliverySecurity delivery_;
    const std::shared_ptr<rpc::SecurityMechanism> mechanism_;

    DeliveryPool pool_; // outlives every queue

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<SubscriberKey, Subscriber> subscribers_;
    std::vector<FilterRow> filters_;
    std::vector<std::unique_ptr<SubscriberQueue>> retiring_; // closed, still sending
    std::vector<SubscriberKey> toEnd_;
    bool rescan_ = false; // a subscription changed: its dates are to be looked at
    bool stopping_ = false;
    std::thread timer_;
};

} // namespace dmi::provider
