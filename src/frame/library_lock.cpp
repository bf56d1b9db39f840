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

int AcquireShared(LibraryLock &lock, std::uint32_t limitMs) noexcept {
    if (!Taken(platform::WaitForMutex(lock.mutex, limitMs))) return 0;
    if (++lock.readers == 1) platform::ResetManualResetEvent(lock.noReaders);
    platform::ReleaseKernelMutex(lock.mutex);
    return 1;
}

void ReleaseShared(LibraryLock &lock) noexcept {
    // The outcome of the wait is not looked at: the unit must come off in every case.
    (void)platform::WaitForMutex(lock.mutex, platform::kInfinite);
    if (--lock.readers == 0) platform::SetManualResetEvent(lock.noReaders);
    platform::ReleaseKernelMutex(lock.mutex);
}

} // namespace dmi::frame
