// Where decoded objects live. Every object the decoder creates (a record reached through a
// pointer, an array, a string body) is one Allocate; Release undoes one after a failed decode.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace dmi::ndr {

class Allocator {
public:
    virtual ~Allocator() = default;
    // Null when memory is exhausted. Memory is aligned for any record.
    virtual void *Allocate(std::size_t size) noexcept = 0;
    virtual void Release(void *object) noexcept = 0;
};

// Out records of a management call: one malloc per object, each freed by its owner with free.
class ClientAllocator final : public Allocator {
public:
    void *Allocate(std::size_t size) noexcept override { return std::malloc(size == 0 ? 1 : size); }
    void Release(void *object) noexcept override { std::free(object); }
};

} // namespace dmi::ndr
