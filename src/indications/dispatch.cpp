#include "indications/dispatch.h"

#include <condition_variable>
#include <mutex>

#include "frame/library_lock.h"

namespace dmi::indications {
namespace {

using u32 = std::uint32_t;

DmiIndicationCallbacks table{}; // guarded by the library lock

// Callbacks whose pointer was read and that have not returned yet.
struct Running {
    std::mutex mutex;
    std::condition_variable none;
    unsigned count = 0;
};
Running running;

thread_local unsigned callbackDepth = 0;

class CountedCall {
public:
    CountedCall() noexcept { ++callbackDepth; }
    ~CountedCall() {
        --callbackDepth;
        std::lock_guard g(running.mutex);
        if (--running.count == 0) running.none.notify_all();
    }
    CountedCall(const CountedCall &) = delete;
    CountedCall &operator=(const CountedCall &) = delete;
};

template <class Callback, class... Args>
u32 Dispatch(Callback DmiIndicationCallbacks::*slot, Args... args) {
    Callback callback = nullptr;
    {
        frame::SharedHold hold;
        callback = table.*slot;
        if (callback) {
            std::lock_guard g(running.mutex);
            ++running.count;
        }
    }
    if (!callback) return 0;
    CountedCall counted;
    return callback(args...);
}

class Manager final : public wire::indication::IndicationManager {
public:
    u32 DeliverEvent(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiString *language, u32 compId,
                     DmiTimestamp *timestamp, DmiMultiRowData *rowData) override {
        return Dispatch(&DmiIndicationCallbacks::DmiDeliverEvent, handle, sender, language, compId, timestamp,
                        rowData);
    }
    u32 ComponentAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiComponentInfo *info) override {
        return Dispatch(&DmiIndicationCallbacks::DmiComponentAdded, handle, sender, info);
    }
    u32 ComponentDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId) override {
        return Dispatch(&DmiIndicationCallbacks::DmiComponentDeleted, handle, sender, compId);
    }
    u32 LanguageAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                      DmiString *language) override {
        return Dispatch(&DmiIndicationCallbacks::DmiLanguageAdded, handle, sender, compId, language);
    }
    u32 LanguageDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId,
                        DmiString *language) override {
        return Dispatch(&DmiIndicationCallbacks::DmiLanguageDeleted, handle, sender, compId, language);
    }
    u32 GroupAdded(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, DmiGroupInfo *info) override {
        return Dispatch(&DmiIndicationCallbacks::DmiGroupAdded, handle, sender, compId, info);
    }
    u32 GroupDeleted(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, u32 compId, u32 groupId) override {
        return Dispatch(&DmiIndicationCallbacks::DmiGroupDeleted, handle, sender, compId, groupId);
    }
    u32 SubscriptionNotice(rpc::ServerCall &, u32 handle, DmiNodeAddress *sender, DmiBoolean expired,
                           DmiRowData *rowData) override {
        return Dispatch(&DmiIndicationCallbacks::DmiSubscriptionNotice, handle, sender, expired, rowData);
    }
};

} // namespace

wire::indication::IndicationManager &TheIndicationManager() noexcept {
    static Manager manager;
    return manager;
}

void InstallCallbacks(const DmiIndicationCallbacks &callbacks) noexcept { table = callbacks; }

void ClearCallbacks() noexcept { table = DmiIndicationCallbacks{}; }

void WaitForRunningCallbacks() noexcept {
    std::unique_lock g(running.mutex);
    running.none.wait(g, [] { return running.count == 0; });
}

bool InsideCallback() noexcept { return callbackDepth != 0; }

} // namespace dmi::indications
