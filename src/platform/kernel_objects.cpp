#include "platform/kernel_objects.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/allocation.h"

namespace dmi::platform {

// The state every count and ownership change goes through, in one word: the count of
// CountIn and CountOut in the low half, and whether the mutex is owned or abandoned above it.
// Ownership changes only under the dispatcher's lock; the count changes there too while the
// mutex is owned or abandoned, and without any lock while it is neither.
constexpr std::uint64_t kOwned = std::uint64_t(1) << 32;
constexpr std::uint64_t kAbandoned = std::uint64_t(1) << 33;
constexpr std::uint64_t kFlags = kOwned | kAbandoned;

constexpr std::uint32_t CountPart(std::uint64_t state) { return std::uint32_t(state); }
constexpr std::uint64_t WithCount(std::uint64_t state, std::uint32_t count) { return (state & kFlags) | count; }

struct KernelMutex {
    std::atomic<std::uint64_t> state{0};
    std::thread::id owner{}; // while owned; under the dispatcher's lock
};

struct ManualResetEvent {
    bool signalled = false;              // under the dispatcher's lock
    const KernelMutex *countOf = nullptr; // a count event: signalled exactly while that count is 0
};

namespace {

// All objects change under one dispatcher lock, which is what lets a single wait observe
// a mutex and an event at the same moment (a count event with its mutex: in one word).
struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    // Threads in a wait; nobody to wake is the common case. Counted before a waiter looks at
    // its condition again, so that a count brought to 0 without the lock sees the waiter.
    std::atomic<int> waiting{0};
    std::unordered_set<KernelMutex *> liveMutexes;

    void Wake() {
        if (waiting.load() > 0) changed.notify_all();
    }
};

Dispatcher &TheDispatcher() {
    static auto *dispatcher = new Dispatcher; // outlives every thread's exit hook
    return *dispatcher;
}

bool Signalled(const ManualResetEvent *event) {
    return event->countOf ? CountPart(event->countOf->state.load()) == 0 : event->signalled;
}

// On thread exit, every mutex the thread still owns becomes abandoned.
struct ThreadExitHook {
    ~ThreadExitHook() {
        Dispatcher &d = TheDispatcher();
        std::lock_guard guard(d.lock);
        bool any = false;
        for (KernelMutex *mutex : d.liveMutexes) {
            std::uint64_t state = mutex->state.load();
            if (!(state & kOwned) || mutex->owner != std::this_thread::get_id()) continue;
            while (!mutex->state.compare_exchange_weak(state, (state & ~kOwned) | kAbandoned)) {
            }
            mutex->owner = {};
            any = true;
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
    d.waiting.fetch_add(1);
    bool done = true;
    if (limitMs == kInfinite) d.changed.wait(guard, ready);
    else done = d.changed.wait_for(guard, std::chrono::milliseconds(limitMs), ready);
    d.waiting.fetch_sub(1);
    return done ? WaitResult::Signalled : WaitResult::Timeout;
}

// Under the dispatcher's lock: takes the mutex if it is free (and, with `drained`, its
// count is 0), in one step with the count.
bool TryTake(KernelMutex *mutex, bool drained, bool &wasAbandoned) {
    std::uint64_t state = mutex->state.load();
    for (;;) {
        if (state & kOwned) return false;
        if (drained && CountPart(state) != 0) return false;
        if (mutex->state.compare_exchange_weak(state, (state | kOwned) & ~kAbandoned)) break;
    }
    wasAbandoned = state & kAbandoned;
    mutex->owner = std::this_thread::get_id();
    return true;
}

// Changes the count by `delta` if the mutex is free, taking an abandonment as an owner would.
bool TryCount(KernelMutex *mutex, std::int32_t delta, bool &wasAbandoned, std::uint32_t &count) {
    std::uint64_t state = mutex->state.load();
    for (;;) {
        if (state & kOwned) return false;
        count = CountPart(state) + std::uint32_t(delta);
        if (mutex->state.compare_exchange_weak(state, WithCount(state & ~kAbandoned, count))) break;
    }
    wasAbandoned = state & kAbandoned;
    return true;
}

// The lock-free step of CountIn and CountOut: only while the mutex is neither owned nor
// abandoned.
bool TryCountFast(KernelMutex *mutex, std::int32_t delta, std::uint32_t &count) {
    std::uint64_t state = mutex->state.load();
    while (!(state & kFlags)) {
        count = CountPart(state) + std::uint32_t(delta);
        if (mutex->state.compare_exchange_weak(state, WithCount(state, count))) return true;
    }
    return false;
}

WaitResult Taken(WaitResult result, bool wasAbandoned) {
    if (result != WaitResult::Signalled) return result;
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
        mutex->~KernelMutex();
        Release(memory);
        return nullptr;
    }
    return mutex;
}

ManualResetEvent *CreateManualResetEvent(bool initiallySignalled) noexcept {
    void *memory = Allocate(sizeof(ManualResetEvent));
    return memory ? new (memory) ManualResetEvent{initiallySignalled, nullptr} : nullptr;
}

ManualResetEvent *CreateCountEvent(const KernelMutex *mutex) noexcept {
    if (!mutex) return nullptr;
    void *memory = Allocate(sizeof(ManualResetEvent));
    return memory ? new (memory) ManualResetEvent{false, mutex} : nullptr;
}

void CloseKernelMutex(KernelMutex *mutex) noexcept {
    if (!mutex) return;
    Dispatcher &d = TheDispatcher();
    {
        std::lock_guard guard(d.lock);
        d.liveMutexes.erase(mutex);
    }
    mutex->~KernelMutex();
    Release(mutex);
}

void CloseManualResetEvent(ManualResetEvent *event) noexcept { Release(event); }

WaitResult WaitForMutex(KernelMutex *mutex, std::uint32_t limitMs) noexcept {
    if (!mutex) return WaitResult::Failed;
    ArmThreadExitHook();
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    bool wasAbandoned = false;
    return Taken(Wait(guard, limitMs, [&] { return TryTake(mutex, false, wasAbandoned); }), wasAbandoned);
}

WaitResult WaitForMutexAndEvent(KernelMutex *mutex, ManualResetEvent *event,
                                std::uint32_t limitMs) noexcept {
    if (!mutex || !event) return WaitResult::Failed;
    ArmThreadExitHook();
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    bool wasAbandoned = false;
    // The count event of this mutex is read in the same step that takes it.
    bool drained = event->countOf == mutex;
    WaitResult result = Wait(guard, limitMs, [&] {
        return (drained || Signalled(event)) && TryTake(mutex, drained, wasAbandoned);
    });
    return Taken(result, wasAbandoned);
}

bool ReleaseKernelMutex(KernelMutex *mutex) noexcept {
    if (!mutex) return false;
    Dispatcher &d = TheDispatcher();
    std::lock_guard guard(d.lock);
    if (!(mutex->state.load() & kOwned) || mutex->owner != std::this_thread::get_id()) return false;
    mutex->owner = {};
    mutex->state.fetch_and(~kOwned);
    d.Wake();
    return true;
}

void SetManualResetEvent(ManualResetEvent *event) noexcept {
    if (!event || event->countOf) return;
    Dispatcher &d = TheDispatcher();
    std::lock_guard guard(d.lock);
    event->signalled = true;
    d.Wake();
}

void ResetManualResetEvent(ManualResetEvent *event) noexcept {
    if (!event || event->countOf) return;
    std::lock_guard guard(TheDispatcher().lock);
    event->signalled = false;
}

bool IsEventSignalled(const ManualResetEvent *event) noexcept {
    if (!event) return false;
    if (event->countOf) return Signalled(event);
    std::lock_guard guard(TheDispatcher().lock);
    return event->signalled;
}

WaitResult CountIn(KernelMutex *mutex, std::uint32_t limitMs) noexcept {
    if (!mutex) return WaitResult::Failed;
    std::uint32_t count;
    if (TryCountFast(mutex, +1, count)) return WaitResult::Signalled;
    Dispatcher &d = TheDispatcher();
    std::unique_lock guard(d.lock);
    bool wasAbandoned = false;
    return Taken(Wait(guard, limitMs, [&] { return TryCount(mutex, +1, wasAbandoned, count); }), wasAbandoned);
}

void CountOut(KernelMutex *mutex) noexcept {
    if (!mutex) return;
    Dispatcher &d = TheDispatcher();
    std::uint32_t count;
    if (TryCountFast(mutex, -1, count)) {
        // A waiter for the count event counted itself before it looked at the count.
        if (count == 0 && d.waiting.load() > 0) {
            std::lock_guard guard(d.lock);
            d.changed.notify_all();
        }
        return;
    }
    std::unique_lock guard(d.lock);
    bool wasAbandoned = false;
    Wait(guard, kInfinite, [&] { return TryCount(mutex, -1, wasAbandoned, count); });
    if (count == 0) d.Wake();
}

std::int32_t CountOf(const KernelMutex *mutex) noexcept {
    return mutex ? std::int32_t(CountPart(mutex->state.load())) : 0;
}

} // namespace dmi::platform
