// The one reader/writer lock of the library. Shared holders are counted in `readers()` (the
// count kept with `mutex`) and own nothing while they work; an exclusive holder owns `mutex`
// for its whole hold and takes it only while `noReaders` is signalled, that is while
// `readers()` is 0. While nobody owns `mutex`, a shared acquire or release is one atomic
// step on the mutex's state, without the kernel objects' lock.
#pragma once

#include <cstdint>

#include "platform/kernel_objects.h"

namespace dmi::frame {

struct LibraryLock {
    platform::KernelMutex *mutex = nullptr;
    platform::ManualResetEvent *noReaders = nullptr; // signalled exactly while readers() == 0
    // Changes only while no other thread owns mutex. 0 without a mutex.
    std::int32_t readers() const noexcept { return platform::CountOf(mutex); }
};

LibraryLock &TheLibraryLock() noexcept;

// 1 when both kernel objects exist, else 0 (and neither exists).
int CreateLibraryLock(LibraryLock &lock) noexcept;
void DestroyLibraryLock(LibraryLock &lock) noexcept;

// 1 when the lock was taken, 0 when the wait timed out or failed; then nothing changed.
int AcquireExclusive(LibraryLock &lock, std::uint32_t limitMs) noexcept;
void ReleaseExclusive(LibraryLock &lock) noexcept;
int AcquireShared(LibraryLock &lock, std::uint32_t limitMs) noexcept;
void ReleaseShared(LibraryLock &lock) noexcept;

class SharedHold {
public:
    explicit SharedHold(LibraryLock &lock = TheLibraryLock()) noexcept : lock_(lock) {
        AcquireShared(lock_, platform::kInfinite);
    }
    ~SharedHold() { ReleaseShared(lock_); }
    SharedHold(const SharedHold &) = delete;
    SharedHold &operator=(const SharedHold &) = delete;

private:
    LibraryLock &lock_;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(LibraryLock &lock = TheLibraryLock()) noexcept : lock_(lock) {
        AcquireExclusive(lock_, platform::kInfinite);
    }
    ~ExclusiveHold() { ReleaseExclusive(lock_); }
    ExclusiveHold(const ExclusiveHold &) = delete;
    ExclusiveHold &operator=(const ExclusiveHold &) = delete;

private:
    LibraryLock &lock_;
};

} // namespace dmi::frame
