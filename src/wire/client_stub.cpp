#include "wire/client_stub.h"

namespace dmi::wire {

ClientAllocator &TheClientAllocator() noexcept {
    static ClientAllocator allocator;
    return allocator;
}

} // namespace dmi::wire
