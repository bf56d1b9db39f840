// Out records are allocated through a RecordMemory that the caller supplies: the NDR engine's
// memory interface, so a server stub hands over the call's memory as it is. The caller
// releases everything one call allocated at once, so nothing here frees a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "dmi/dmi.h"
#include "platform/ndr/allocator.h"

namespace dmi::provider {

using RecordMemory = ndr::Allocator;

// Owns what it handed out until it is destroyed; for tests and one-shot callers.
class ArenaMemory final : public RecordMemory {
public:
    // `budget` limits the total size handed out; allocations past it fail.
    explicit ArenaMemory(std::size_t budget = SIZE_MAX) : budget_(budget) {}
    void *Allocate(std::size_t size) noexcept override;
    // Everything goes at once, with the arena.
    void Release(void *) noexcept override {}
    std::size_t allocated() const { return allocated_; }

private:
    struct Free {
        void operator()(void *memory) const { std::free(memory); }
    };
    std::vector<std::unique_ptr<void, Free>> blocks_;
    std::size_t budget_;
    std::size_t allocated_ = 0;
};

// Thrown by the builders below when the RecordMemory has nothing left; each operation
// turns it into DMIERR_OUT_OF_MEMORY.
struct OutOfRecordMemory {};

// `count` zeroed objects of T.
template <typename T>
T *NewRecords(RecordMemory &memory, std::size_t count = 1) {
    if (count == 0) return nullptr;
    if (count > SIZE_MAX / sizeof(T)) throw OutOfRecordMemory{};
    void *block = memory.Allocate(count * sizeof(T));
    if (!block) throw OutOfRecordMemory{};
    return static_cast<T *>(std::memset(block, 0, count * sizeof(T)));
}

// `size` counts the characters of `text`; the body holds them and a NUL past them.
DmiString *NewString(RecordMemory &memory, std::string_view text);

} // namespace dmi::provider
