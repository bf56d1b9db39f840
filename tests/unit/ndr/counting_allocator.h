#pragma once

#include <cstdlib>
#include <set>

#include "platform/ndr/allocator.h"

namespace dmi::ndr {

// Counts the objects it gives out, so a test sees that all came back.
class CountingAllocator final : public Allocator {
public:
    ~CountingAllocator() override {
        for (void *object : live_) std::free(object);
    }
    void *Allocate(std::size_t size) noexcept override {
        void *object = std::malloc(size == 0 ? 1 : size);
        live_.insert(object);
        return object;
    }
    void Release(void *object) noexcept override {
        if (live_.erase(object) != 1) std::abort(); // released twice or never allocated
        std::free(object);
    }
    std::size_t liveObjects() const { return live_.size(); }

private:
    std::set<void *> live_;
};

} // namespace dmi::ndr
