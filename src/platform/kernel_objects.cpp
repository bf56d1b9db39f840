#include "platform/kernel_objects.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/allocation.h"

namespace dmi::platform {

struct KernelMutex {
    std::thread::id owner{};
    bool owned = false;
    bool abandoned = false;
};

struct ManualResetEvent {
    bool signalled = false;
};

namespace {

// All objects change under one dispatcher lock, which is what lets a single wait observe
// a mutex and an event at the same moment.
struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    int waiting = 0; // threads in a wait; nobody to wake is the common case
    std::unordered_set<KernelMutex *> liveMutexes;

    void Wake() {
        if (waiting > 0) changed.notify_all();
    }
};

Dispatcher &TheDispatcher() {
    static auto *dispatcher = new Dispatcher; // outlives every thread's exit hook
    return *dispatcher;
}

// On thread exit, every mutex the thread still owns becomes abandoned.
struct ThreadExitHook {
    ~ThreadExitHook() {
        Dispatcher &d = TheDispatcher();
        std::lock_guard guard(d.lock);
        bool any = false;
        for (KernelMutex *mutex : d.liveMutexes) {
            if (mutex->owned && mutex->owner == std::this_thread::get_id()) {
                mutex->owned = false;
                mutex->abandoned = true;
                any = true;
            }
        }
        if (any) d.Wake();
    }
};

void ArmThreadExitHook() {
    thread_local ThreadExitHook hook;
    (void)hook;
}

template <class Ready>
WaitResult Wait(std::unique_lock<std::mutex> &guard, std::uint32_t limitMs, Ready ready) {
    Dispatcher &d = TheDispatcher();
    if (ready()) return WaitResult::Signalled;
    ++d.waiting;
    bool done = true;
    if (limitMs == kInfinite) d.changed.wait(guard, ready);
    else done = d.changed.wait_for(guard, std::chrono::milliseconds(limitMs), ready);
    --d.waiting;
    return done ? WaitResult::Signalled : WaitResult::Timeout;
}

WaitResult TakeMutex(KernelMutex *mutex) {
    mutex->owned = true;
    mutex->owner = std::this_thread::get_id();
    bool wasAbandoned = mutex->abandoned;
    mutex->abandoned = false;
    return wasAbandoned ? WaitResult::Abandoned : WaitResult::Signalled;
}

} // namespace

KernelMutex *CreateKernelMutex() noexcept {
    void *memory = Allocate(sizeof(KernelMutex));
    if (!memory) return nullptr;
    auto *mutex = new (memory) KernelMutex{};
    Dispatcher &d = TheDispatcher();
    try {
        std::lock_guard guard(d.lock);
        d.liveMutexes.insert(mutex);
    } catch (...) {
        Release(memory);
        return nullptr;
    }
    return mutex;
}

ManualResetEvent *CreateManualResetEvent(bool initiallySignalled) noexcept {
    void *memory = Allocate(sizeof(ManualResetEvent));
    return memory ? new (memory) ManualResetEvent{initiallySignalled} : nullptr;
}

void CloseKernelMutex(KernelMutex *mutex) noexcept {
    if (!mutex) return;
    Dispatcher &d = TheDispatcher();
    {
        std::lock_guard guard(d.lock);
        d.liveMutexes.erase(mutex);
    }
    Release(mutex);
}

void CloseManualResetEvent(ManualResetEvent *event) noexcept { Release(event); }

WaitResult WaitForMutex(KernelMutex *mutex, std::uint32_t limitMs) noexcept {
    if (!mutex) return WaitResult::Failed;
    ArmThreadExitHook();
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    WaitResult result = Wait(guard, limitMs, [&] { return !mutex->owned; });
    return result == WaitResult::Signalled ? TakeMutex(mutex) : result;
}

WaitResult WaitForMutexAndEvent(KernelMutex *mutex, ManualResetEvent *event,
                                std::uint32_t limitMs) noexcept {
    if (!mutex || !event) return WaitResult::Failed;
    ArmThreadExitHook();
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    WaitResult result =
        Wait(guard, limitMs, [&] { return !mutex->owned && event->signalled; });
    return result == WaitResult::Signalled ? TakeMutex(mutex) : result;
}

bool ReleaseKernelMutex(KernelMutex *mutex) noexcept {
    if (!mutex) return false;
    Dispatcher &d = TheDispatcher();
    std::lock_guard guard(d.lock);
    if (!mutex->owned || mutex->owner != std::this_thread::get_id()) return false;
    mutex->owned = false;
    d.Wake();
    return true;
}

void SetManualResetEvent(ManualResetEvent *event) noexcept {
    if (!event) return;
    Dispatcher &d = TheDispatcher();
    std::lock_guard guard(d.lock);
    event->signalled = true;
    d.Wake();
}

void ResetManualResetEvent(ManualResetEvent *event) noexcept {
    if (!event) return;
    std::lock_guard guard(TheDispatcher().lock);
    event->signalled = false;
}

bool IsEventSignalled(const ManualResetEvent *event) noexcept {
    if (!event) return false;
    std::lock_guard guard(TheDispatcher().lock);
    return event->signalled;
}

WaitResult CountIn(KernelMutex *mutex, ManualResetEvent *event, std::int32_t &count,
                   std::uint32_t limitMs) noexcept {
    if (!mutex || !event) return WaitResult::Failed;
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    WaitResult result = Wait(guard, limitMs, [&] { return !mutex->owned; });
    if (result != WaitResult::Signalled) return result;
    bool wasAbandoned = mutex->abandoned;
    mutex->abandoned = false;
    if (++count == 1) event->signalled = false;
    return wasAbandoned ? WaitResult::Abandoned : WaitResult::Signalled;
}

void CountOut(KernelMutex *mutex, ManualResetEvent *event, std::int32_t &count) noexcept {
    if (!mutex || !event) return;
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    Wait(guard, kInfinite, [&] { return !mutex->owned; });
    mutex->abandoned = false;
    if (--count == 0) {
        event->signalled = true;
        d.Wake();
    }
}

} // namespace dmi::platform
