#include "frame/library_lock.h"

namespace dmi::frame {

using platform::WaitResult;

LibraryLock &TheLibraryLock() noexcept {
    static LibraryLock lock;
    return lock;
}

int CreateLibraryLock(LibraryLock &lock) noexcept {
    lock = LibraryLock{};
    lock.mutex = platform::CreateKernelMutex();
    lock.noReaders = platform::CreateCountEvent(lock.mutex);
    if (!lock.mutex || !lock.noReaders) {
        DestroyLibraryLock(lock);
        return 0;
    }
    return 1;
}

void DestroyLibraryLock(LibraryLock &lock) noexcept {
    if (lock.noReaders) { // it follows the mutex's count: first
        platform::CloseManualResetEvent(lock.noReaders);
        lock.noReaders = nullptr;
    }
    if (lock.mutex) {
        platform::CloseKernelMutex(lock.mutex);
        lock.mutex = nullptr;
    }
}

static bool Taken(WaitResult result) {
    return result == WaitResult::Signalled || result == WaitResult::Abandoned;
}

int AcquireExclusive(LibraryLock &lock, std::uint32_t limitMs) noexcept {
    return Taken(platform::WaitForMutexAndEvent(lock.mutex, lock.noReaders, limitMs)) ? 1 : 0;
}

void ReleaseExclusive(LibraryLock &lock) noexcept { platform::ReleaseKernelMutex(lock.mutex); }

// A shared holder counts itself in and out while `mutex` is free, as if it owned the mutex
// for those steps; while nobody owns it, each step is one atomic change, so shared holders
// never queue behind each other.
int AcquireShared(LibraryLock &lock, std::uint32_t limitMs) noexcept {
    if (!lock.noReaders) return 0;
    return Taken(platform::CountIn(lock.mutex, limitMs)) ? 1 : 0;
}

void ReleaseShared(LibraryLock &lock) noexcept {
    if (lock.noReaders) platform::CountOut(lock.mutex);
}

} // namespace dmi::frame
