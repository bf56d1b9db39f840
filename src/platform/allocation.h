// Every allocation of the utility library and of the kernel objects goes through Allocate,
// so tests can make the n-th one fail and reach the failure paths of their callers.
#pragma once

#include <cstddef>

namespace dmi::platform {

void *Allocate(std::size_t size) noexcept;
void Release(void *memory) noexcept;

// Test switch: the allocation `countdown` steps from now (0 = the next one) fails, once.
// A negative countdown turns the switch off.
void FailAllocationAfter(int countdown) noexcept;
// Every allocation fails while set.
void FailAllAllocations(bool on) noexcept;

} // namespace dmi::platform
