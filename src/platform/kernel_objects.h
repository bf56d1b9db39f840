// Kernel-object equivalents the library frame is built on: a mutex owned by one thread at
// a time, an event that stays signalled until reset, and one wait that takes the mutex only
// while the event is signalled at the same moment. A mutex whose owner thread ends without
// releasing it is abandoned: the next wait takes it as after a normal release.
#pragma once

#include <cstdint>

namespace dmi::platform {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signalled, Abandoned, Timeout, Failed };

struct KernelMutex;
struct ManualResetEvent;

// Null when the object can't be made.
KernelMutex *CreateKernelMutex() noexcept;
ManualResetEvent *CreateManualResetEvent(bool initiallySignalled) noexcept;
// An event signalled exactly while the count kept with `mutex` (CountIn, CountOut) is 0: it
// follows the count, in the same step, and Set and Reset leave it as it is. Close it before
// the mutex.
ManualResetEvent *CreateCountEvent(const KernelMutex *mutex) noexcept;
void CloseKernelMutex(KernelMutex *mutex) noexcept;
void CloseManualResetEvent(ManualResetEvent *event) noexcept;

WaitResult WaitForMutex(KernelMutex *mutex, std::uint32_t limitMs) noexcept;
// Completes only when the mutex is free and the event signalled at the same moment; takes
// the mutex and leaves the event as it is.
WaitResult WaitForMutexAndEvent(KernelMutex *mutex, ManualResetEvent *event,
                                std::uint32_t limitMs) noexcept;
// False when the calling thread does not own the mutex.
bool ReleaseKernelMutex(KernelMutex *mutex) noexcept;
void SetManualResetEvent(ManualResetEvent *event) noexcept;
void ResetManualResetEvent(ManualResetEvent *event) noexcept;
bool IsEventSignalled(const ManualResetEvent *event) noexcept;

// A count kept with `mutex`, changed in one indivisible step that waits, like an owner of
// the mutex, until no other thread owns it (and takes an abandonment as an owner would):
// equivalent to taking the mutex, counting and releasing it. While nobody owns the mutex
// the step is one atomic change of the mutex's own state, without the objects' lock, so that
// threads counting in and out at once do not queue for it. A timed-out CountIn changes
// nothing.
WaitResult CountIn(KernelMutex *mutex, std::uint32_t limitMs) noexcept;
void CountOut(KernelMutex *mutex) noexcept;
// The count now; stable while the caller owns the mutex. 0 for a null mutex.
std::int32_t CountOf(const KernelMutex *mutex) noexcept;

} // namespace dmi::platform
