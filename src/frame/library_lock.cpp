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
    lock.noReaders = platform::CreateManualResetEvent(true);
    if (!lock.mutex || !lock.noReaders) {
        DestroyLibraryLock(lock);
        return 0;
    }
    return 1;
}

void DestroyLibraryLock(LibraryLock &lock) noexcept {
    if (lock.mutex) {
        platform::CloseKernelMutex(lock.mutex);
        lock.mutex = nullptr;
    }
    if (lock.noReaders) {
        platform::CloseManualResetEvent(lock.noReaders);
        lock.noReaders = nullptr;
    }
    lock.readers = 0;
}

static bool Taken(WaitResult result) {
    return result == WaitResult::Signalled || result == WaitResult::Abandoned;
}

int AcquireExclusive(LibraryLock &lock, std::uint32_t limitMs) noexcept {
    return Taken(platform::WaitForMutexAndEvent(lock.mutex, lock.noReaders, limitMs)) ? 1 : 0;
}

void ReleaseExclusive(LibraryLock &lock) noexcept { platform::ReleaseKernelMutex(lock.mutex); }

// A shared holder counts itself in and out while `mutex` is free, as if it owned the mutex
// for those steps; the two steps are one pass each, so shared holders cost little and
// never queue behind each other for long.
int AcquireShared(LibraryLock &lock, std::uint32_t limitMs) noexcept {
    return Taken(platform::CountIn(lock.mutex, lock.noReaders, lock.readers, limitMs)) ? 1 : 0;
}

void ReleaseShared(LibraryLock &lock) noexcept {
    platform::CountOut(lock.mutex, lock.noReaders, lock.readers);
}

} // namespace dmi::frame
