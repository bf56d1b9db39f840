// A reader/writer lock for what every call reads and little changes: a reader counts itself
// in a slot of its own thread's (one cache line each), so that readers on many threads write
// no line in common, where a shared mutex has them all write its one word. A writer waits
// for every slot to empty, and readers that come meanwhile wait for it: a read never nests
// in another read on the same thread while a writer may come (it would wait for itself).
// Meets the requirements of std::shared_lock and std::unique_lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace dmi::provider {

class ReadMostlyMutex {
public:
    ReadMostlyMutex() = default;
    ReadMostlyMutex(const ReadMostlyMutex &) = delete;
    ReadMostlyMutex &operator=(const ReadMostlyMutex &) = delete;

    void lock_shared() noexcept {
        Slot &slot = Mine();
        for (;;) {
            // Counted before it looks for a writer, which sets its flag before it looks at
            // the slots: one of the two sees the other.
            slot.readers.fetch_add(1);
            if (!writer_.load()) return;
            Leave(slot);
            writer_.wait(true);
        }
    }

    void unlock_shared() noexcept { Leave(Mine()); }

    void lock() {
        writers_.lock();
        writer_.store(true);
        for (Slot &slot : slots_)
            for (std::uint32_t n = slot.readers.load(); n != 0; n = slot.readers.load()) slot.readers.wait(n);
    }

    void unlock() noexcept {
        writer_.store(false);
        writer_.notify_all();
        writers_.unlock();
    }

private:
    static constexpr std::size_t kSlots = 64;
    struct alignas(64) Slot {
        std::atomic<std::uint32_t> readers{0};
    };

    // Dealt out in turn, so that up to kSlots threads each have their own.
    static std::size_t MyIndex() noexcept {
        static std::atomic<std::size_t> next{0};
        thread_local std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
        return index;
    }
    Slot &Mine() noexcept { return slots_[MyIndex()]; }

    void Leave(Slot &slot) noexcept {
        slot.readers.fetch_sub(1);
        // A waiting writer set its flag before it looked at this slot.
        if (writer_.load()) slot.readers.notify_all();
    }

    Slot slots_[kSlots];
    alignas(64) std::atomic<bool> writer_{false}; // a writer holds the lock or waits for it
    std::mutex writers_;                          // one writer at a time
};

} // namespace dmi::provider
