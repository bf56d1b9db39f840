#include "provider/record_memory.h"

#include <cstring>
#include <new>

namespace dmi::provider {

void *ArenaMemory::Allocate(std::size_t size) noexcept {
    if (size > budget_ - allocated_) return nullptr;
    try {
        // Doubling: growing by one would copy every block so far at each allocation.
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.empty() ? 16 : 2 * blocks_.size());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    void *block = std::malloc(size == 0 ? 1 : size);
    if (!block) return nullptr;
    blocks_.emplace_back(block);
    allocated_ += size;
    return block;
}

DmiString *NewString(RecordMemory &memory, std::string_view text) {
    auto *string = NewRecords<DmiString>(memory);
    string->size = static_cast<DmiUnsigned>(text.size());
    string->body = NewRecords<char>(memory, text.size() + 1);
    std::memcpy(string->body, text.data(), text.size());
    return string;
}

} // namespace dmi::provider
