#include "indications/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dmi::indications {
namespace {

using u32 = std::uint32_t;

// The library's copy of the table, one atomic pointer a slot. Written only under the
// exclusive library lock; read without any lock, so that indications never wait behind a
// start or a stop, nor contend with one another.
struct Slots {
    std::atomic<DmiDeliverEventFunc> deliverEvent{nullptr};
    std::atomic<DmiComponentAddedFunc> componentAdded{nullptr};
    std::atomic<DmiComponentDeletedFunc> componentDeleted{nullptr};
    std::atomic<DmiLanguageAddedFunc> languageAdded{nullptr};
    std::atomic<DmiLanguageDeletedFunc> languageDeleted{nullptr};
    std::atomic<DmiGroupAddedFunc> groupAdded{nullptr};
    std::atomic<DmiGroupDeletedFunc> groupDeleted{nullptr};
    std::atomic<DmiSubscriptionNoticeFunc> subscriptionNotice{nullptr};

    void Store(const DmiIndicationCallbacks &t) noexcept {
        deliverEvent = t.DmiDeliverEvent;
        componentAdded = t.DmiComponentAdded;
        componentDeleted = t.DmiComponentDeleted;
        languageAdded = t.DmiLanguageAdded;
        languageDeleted = t.DmiLanguageDeleted;
        groupAdded = t.DmiGroupAdded;
        groupDeleted = t.DmiGroupDeleted;
        subscriptionNotice = t.DmiSubscriptionNotice;
    }
};
Slots slots;

// Routines between reading their slot and the return of their callback. A routine counts
// itself in before it reads its slot, and a stop reads the count after it has cleared the
// slots (both sequentially consistent): so a routine that still read a callback is counted
// when the stop looks, and one that was not counted yet reads null.
std::atomic<unsigned> running{0};
std::mutex quietMutex;
std::condition_variable quiet;

thread_local unsigned callbackDepth = 0;

class Counted {
public:
    Counted() noexcept { running.fetch_add(1); }
    ~Counted() {
        if (running.fetch_sub(1) == 1) {
            std::lock_guard g(quietMutex);
            quiet.notify_all();
        }
    }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
};

class InsideCallbackMark {
public:
    InsideCallbackMark() noexcept { ++callbackDepth; }
    ~InsideCallbackMark() { --callbackDepth; }
    InsideCallbackMark(const InsideCallbackMark &) = delete;
    InsideCallbackMark &operator=(const InsideCallbackMark &) = delete;
};

template <class Callback, class... Args>
u32 Dispatch(std::atomic<Callback> &slot, Args... args) {
    Counted counted;
    const Callback callback = slot.load();
    if (!callback) return 0;
    InsideCallbackMark mark;
    return callback(args...);
}

class Manager final : public wire::indication::IndicationManager {
public:
    u32 DeliverEvent(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiString *language, u32 compId,
                     DmiTimestamp *timestamp, DmiMultiRowData *rowData) override {
        return Dispatch(slots.deliverEvent, handle, sender, language, compId, timestamp,
                        rowData);
    }
    u32 ComponentAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info) override {
        return Dispatch(slots.componentAdded, handle, sender, info);
    }
    u32 ComponentDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId) override {
        return Dispatch(slots.componentDeleted, handle, sender, compId);
    }
    u32 LanguageAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                      DmiString *language) override {
        return Dispatch(slots.languageAdded, handle, sender, compId, language);
    }
    u32 LanguageDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                        DmiString *language) override {
        return Dispatch(slots.languageDeleted, handle, sender, compId, language);
    }
    u32 GroupAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, DmiGroupInfo *info) override {
        return Dispatch(slots.groupAdded, handle, sender, compId, info);
    }
    u32 GroupDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId) override {
        return Dispatch(slots.groupDeleted, handle, sender, compId, groupId);
    }
    u32 SubscriptionNotice(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                           DmiRowData *rowData) override {
        return Dispatch(slots.subscriptionNotice, handle, sender, expired, rowData);
    }
};

} // namespace

wire::indication::IndicationManager &TheIndicationManager() noexcept {
    static Manager manager;
    return manager;
}

void InstallCallbacks(const DmiIndicationCallbacks &callbacks) noexcept { slots.Store(callbacks); }

void ClearCallbacks() noexcept { slots.Store(DmiIndicationCallbacks{}); }

void WaitForRunningCallbacks() noexcept {
    std::unique_lock g(quietMutex);
    quiet.wait(g, [] { return running.load() == 0; });
}

bool InsideCallback() noexcept { return callbackDepth != 0; }

} // namespace dmi::indications
