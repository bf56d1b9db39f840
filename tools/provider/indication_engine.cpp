#include "provider/indication_engine.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/rpc/api.h"
#include "provider/indications.h"
#include "provider/operations.h"
#include "provider/provider_component.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
// casts are needed because tolower is undefined for negative char values.
bool SameText(const std::string &a, const std::string &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Group ids are unique only within a component, so the component has to match as well.
bool InTable(const RowSnapshot &row, DmiId groupId) {
    return row.compId == kProviderComponentId && row.groupId == groupId;
}

} // namespace

IndicationEngine::IndicationEngine(Database &database, const Log &log, std::size_t queueCapacity,
                                   std::map<std::string, std::string> senderAddresses, std::size_t deliveryThreads,
                                   DeliverySecurity delivery, std::shared_ptr<rpc::SecurityMechanism> mechanism)
    : database_(database), log_(log), queueCapacity_(queueCapacity), senderAddresses_(std::move(senderAddresses)),
      delivery_(std::move(delivery)), mechanism_(std::move(mechanism)), pool_(deliveryThreads) {}

// Waits without limit for deliveries unless Stop was called before, in which case this call
// returns at once.
IndicationEngine::~IndicationEngine() { Stop(); }

void IndicationEngine::Start() {
    std::vector<RowSnapshot> rows = database_.Read([](const std::map<DmiId, Component> &components) {
        std::vector<RowSnapshot> found;
        auto provider = components.find(kProviderComponentId);
        if (provider == components.end()) return found;
        for (DmiId groupId : {kSubscriptionGroupId, kFilterGroupId}) {
            auto group = provider->second.groups.find(groupId);
            if (group == provider->second.groups.end()) continue;
            for (const Row &row : group->second.rows) found.push_back(SnapshotOf(kProviderComponentId, group->second, row));
        }
        return found;
    });
    // Runs after Read has returned, so mutex_ is not taken inside the database's callback. A row
    // that also arrives through RowAdded is still held once, because Keep replaces what it already
    // has for it.
    for (const RowSnapshot &row : rows) Keep(row);
    timer_ = std::thread([this] { TimerLoop(); });
}

std::size_t IndicationEngine::Stop(std::chrono::milliseconds grace) {
    std::vector<std::unique_ptr<SubscriberQueue>> queues;
    {
        // The queues are moved out under the lock but stopped after it is released: the timer
        // thread and the queues' callback need mutex_ to finish, so waiting for them with it held
        // would deadlock.
        std::lock_guard lock(mutex_);
        if (stopping_) return 0;
        stopping_ = true;
        for (auto &[key, subscriber] : subscribers_) queues.push_back(std::move(subscriber.queue));
        for (auto &queue : retiring_) queues.push_back(std::move(queue));
        subscribers_.clear();
        retiring_.clear();
    }
    wake_.notify_all();
    if (timer_.joinable()) timer_.join();
    using std::chrono::milliseconds;
    const bool forever = grace == milliseconds::max();
    // One deadline is shared by all queues: with a grace of 500 ms, a first queue that takes 300
    // leaves about 200 for the next, and once the time is used up the rest get 0. The unlimited
    // grace is kept out of the sum, which it would overflow.
    const auto deadline = std::chrono::steady_clock::now() + (forever ? milliseconds(0) : grace);
    std::size_t abandoned = 0;
    for (auto &queue : queues) {
        const milliseconds left =
            forever ? grace
                    : std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!queue->Stop(left)) {
            // Its thread still runs in it.
            (void)queue.release();
            ++abandoned;
        }
    }
    return abandoned;
}

// Subscriptions that have ended are not counted, even while their queues in retiring_ are still
// sending.
std::size_t IndicationEngine::subscriberCount() const {
    std::lock_guard lock(mutex_);
    return subscribers_.size();
}

std::unique_ptr<SubscriberQueue> IndicationEngine::NewQueue(const Subscription &s) {
    rpc::BindingRef binding;
    auto sender = senderAddresses_.find(Lower(s.key.transport));
    if (!SameText(s.key.rpcType, "DCE")) {
        log_(LogLevel::kWarning, "subscription " + s.key.Describe() + " asks for RPC type " + s.key.rpcType +
                                     ", which is not served: its deliveries fail");
    } else if (sender == senderAddresses_.end()) {
        log_(LogLevel::kWarning, "subscription " + s.key.Describe() + " names a transport the provider does not use");
    } else {
        const std::string text = Lower(s.key.transport) + ":" + s.key.address;
        rpc::RPC_BINDING_HANDLE handle = nullptr;
        if (rpc::RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>(text.c_str()), &handle) ==
            rpc::RPC_S_OK) {
            binding = handle->binding;
            rpc::RpcBindingFree(&handle);
            if (auto security = delivery_.ForSubscriber(binding->address().host, mechanism_))
                binding = std::make_shared<rpc::Binding>(binding->address(), std::move(security));
        } else {
            log_(LogLevel::kWarning, "subscription " + s.key.Describe() + " has an address that can't be used");
        }
    }
    return std::make_unique<SubscriberQueue>(
        s.key, std::move(binding), sender == senderAddresses_.end() ? std::string() : sender->second, queueCapacity_,
        s.failureThreshold,
        [this](const SubscriberKey &key) {
            {
                std::lock_guard lock(mutex_);
                toEnd_.push_back(key);
            }
            wake_.notify_all();
        },
        log_, pool_);
}

void IndicationEngine::Keep(const RowSnapshot &row) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (InTable(row, kFilterGroupId)) {
        std::optional<Filter> filter = FilterFromRow(row);
        if (!filter) return;
        // Dropping the filter with the same row keys first makes a changed row replace its old
        // version instead of matching twice.
        std::erase_if(filters_, [&](const FilterRow &f) { return f.row.keys == row.keys; });
        filters_.push_back({*filter, row});
        return;
    }
    std::optional<Subscription> subscription = SubscriptionFromRow(row);
    if (!subscription) return;
    auto it = subscribers_.find(subscription->key);
    if (it == subscribers_.end()) {
        log_(LogLevel::kInfo, "subscription of " + subscription->key.Describe());
        // The key is copied and the queue built before the subscription is moved into the map,
        // because both still read from it.
        SubscriberKey key = subscription->key;
        std::unique_ptr<SubscriberQueue> queue = NewQueue(*subscription);
        subscribers_.emplace(std::move(key), Subscriber{std::move(*subscription), std::move(queue)});
    } else {
        // New dates may call for a notice again.
        Subscriber &s = it->second;
        // Only a different warning date rearms the warning; a change to other attributes does not
        // send it a second time.
        if (subscription->warning != s.subscription.warning) s.warned = false;
        s.queue->SetThreshold(subscription->failureThreshold);
        s.subscription = std::move(*subscription);
    }
    // Makes the timer thread work out its next wake-up again, as the new dates may come before the
    // one it is sleeping towards.
    rescan_ = true;
    wake_.notify_all();
}

void IndicationEngine::Forget(const RowSnapshot &row) {
    std::lock_guard lock(mutex_);

    if (InTable(row, kFilterGroupId)) {
        std::erase_if(filters_, [&](const FilterRow &f) { return f.row.keys == row.keys; });
        return;
    }
    std::optional<SubscriberKey> key = KeyFromRow(row);
    auto it = key ? subscribers_.find(*key) : subscribers_.end();
    if (it == subscribers_.end()) return;
    log_(LogLevel::kInfo, "subscription of " + key->Describe() + " ended");
    // What waits for it is still sent (an expiration notice, for one).
    it->second.queue->Close();
    // The queue has to leave the entry before the erase, which would otherwise destroy it with
    // notices still waiting. TimerLoop frees it once it reports that it has finished.
    retiring_.push_back(std::move(it->second.queue));
    subscribers_.erase(it);
    wake_.notify_all();
}

void IndicationEngine::RowAdded(const RowSnapshot &row) {
    if (InTable(row, kSubscriptionGroupId) || InTable(row, kFilterGroupId)) Keep(row);
}

// A change takes the same path as an addition, because Keep updates what exists.
void IndicationEngine::RowChanged(const RowSnapshot &row) { RowAdded(row); }

void IndicationEngine::RowDeleted(const RowSnapshot &row) {
    if (InTable(row, kSubscriptionGroupId) || InTable(row, kFilterGroupId)) Forget(row);
}

void IndicationEngine::Broadcast(const Indication &indication) {
    std::unique_lock lock(mutex_);
    // A subscriber whose expiration notice is posted gets nothing after it. When Post returns true
    // the subscription is to be ended, which is left to the timer thread because deleting rows
    // here would re-enter the engine with mutex_ held.
    for (auto &[key, subscriber] : subscribers_)
        if (!subscriber.expiring && subscriber.queue->Post(indication)) toEnd_.push_back(key);
    if (!toEnd_.empty()) wake_.notify_all();
}

void IndicationEngine::ComponentAdded(const ComponentSummary &summary) { Broadcast(ComponentAddedIndication(summary)); }
void IndicationEngine::ComponentDeleted(DmiId compId) { Broadcast(ComponentDeletedIndication(compId)); }
void IndicationEngine::LanguageAdded(DmiId compId, const std::string &language) {
    Broadcast(LanguageAddedIndication(compId, language));
}
void IndicationEngine::LanguageDeleted(DmiId compId, const std::string &language) {
    Broadcast(LanguageDeletedIndication(compId, language));
}
void IndicationEngine::GroupAdded(DmiId compId, const GroupSummary &summary) {
    Broadcast(GroupAddedIndication(compId, summary));
}
void IndicationEngine::GroupDeleted(DmiId compId, DmiId groupId) { Broadcast(GroupDeletedIndication(compId, groupId)); }

void IndicationEngine::RaiseEvent(const Event &event) {
    const Indication indication =
        EventIndication(event, TimestampOf(std::chrono::duration_cast<std::chrono::seconds>(
                                               WallClock::now().time_since_epoch()).count()));
    std::size_t sent = 0;
    std::lock_guard lock(mutex_);
    for (auto &entry : subscribers_) {
        const auto &key = entry.first;
        auto &subscriber = entry.second;
        if (subscriber.expiring) continue;
        // One matching filter is enough, so a subscriber with several that accept the event still
        // receives it once.
        const bool wanted = std::any_of(filters_.begin(), filters_.end(), [&](const FilterRow &f) {
            return f.filter.key == key && f.filter.Matches(event.compId, event.className, event.severity);
        });
        if (!wanted) continue;
        if (subscriber.queue->Post(indication)) toEnd_.push_back(key);
        ++sent;
    }
    if (!toEnd_.empty()) wake_.notify_all();
    log_(LogLevel::kInfo, "event of " + event.className + " in component " + std::to_string(event.compId) + " for " +
                              std::to_string(sent) + " subscriber(s)");
}

WallClock::time_point IndicationEngine::SendDueNotices(WallClock::time_point now) {
    // Without a nearer date the tables are looked at again after a minute. At 12:00:00, a warning
    // due at 12:00:20 and an expiry at 12:00:45 give 12:00:20; once the warning is sent, the next
    // call gives 12:00:45.
    WallClock::time_point next = now + std::chrono::minutes(1);
    for (auto &[key, s] : subscribers_) {
        if (s.expiring) continue;
        const Subscription &sub = s.subscription;
        // Expiry is tested first, so a subscription whose two dates have both passed gets the
        // expiration notice alone. The result of Post doesn't matter here, as the key goes to
        // toEnd_ in any case.
        if (sub.expiry && *sub.expiry <= now) {
            log_(LogLevel::kInfo, "subscription of " + key.Describe() + " expired");
            s.expiring = true;
            s.queue->Post(SubscriptionNoticeIndication(true, sub.row));
            toEnd_.push_back(key);
            continue;
        }
        if (sub.warning && !s.warned) {
            if (*sub.warning <= now) {
                s.warned = true;
                if (s.queue->Post(SubscriptionNoticeIndication(false, sub.row))) toEnd_.push_back(key);
            } else {
                next = std::min(next, *sub.warning);
            }
        }
        if (sub.expiry) next = std::min(next, *sub.expiry);
    }
    return next;
}

void IndicationEngine::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Cleared before the dates are read, so that a change made while the lock is released
        // below sets it again and the wait returns at once.
        rescan_ = false;
        const WallClock::time_point next = SendDueNotices(WallClock::now());
        std::vector<SubscriberKey> ending;
        ending.swap(toEnd_);
        std::vector<std::unique_ptr<SubscriberQueue>> finished;
        for (auto it = retiring_.begin(); it != retiring_.end();) {
            if ((*it)->Finished()) {
                finished.push_back(std::move(*it));
                it = retiring_.erase(it);
            } else {
                ++it;
            }
        }
        // End deletes rows, and the database reports this back to Forget, which locks mutex_. The
        // finished queues are destroyed outside the lock too, so their destructors don't hold up
        // the engine.
        lock.unlock();
        finished.clear();
        for (const SubscriberKey &key : ending) End(key);
        lock.lock();
        // Keys added while the lock was released are handled at once instead of after a wait.
        if (!toEnd_.empty()) continue;
        // Retiring queues are looked at again within a second.
        const WallClock::time_point until = retiring_.empty() ? next : std::min(next, WallClock::now() + std::chrono::seconds(1));
        wake_.wait_until(lock, until, [&] { return stopping_ || rescan_ || !toEnd_.empty(); });
    }
}

// Deletes the subscription's rows, filters first; the database tells this engine, which
// then closes the queue.
void IndicationEngine::End(const SubscriberKey &key) {
    std::vector<RowSnapshot> rows;
    {
        // The rows are copied under the lock and deleted without it, since each deletion changes
        // filters_ or subscribers_ through Forget.
        std::lock_guard lock(mutex_);
        for (const FilterRow &f : filters_)
            if (f.filter.key == key) rows.push_back(f.row);
        auto it = subscribers_.find(key);
        if (it != subscribers_.end()) rows.push_back(it->second.subscription.row);
    }
    Session session;
    for (const RowSnapshot &row : rows) {
        ArenaMemory memory;
        const Call call{database_, session, memory};
        DmiErrorStatus status = Guarded([&] { return DeleteRow(call, NewRowData(memory, row)); });
        // A row that someone else has deleted in the meantime is already in the wanted state, so
        // it is no cause for a warning.
        if (status != DMIERR_NO_ERROR && status != status::kRowNotFound)
            log_(LogLevel::kWarning, "cannot delete a row of the subscription of " + key.Describe() + ": status " +
                                         std::to_string(status));
    }
}

} // namespace dmi::provider
