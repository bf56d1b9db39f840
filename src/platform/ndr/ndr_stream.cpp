#include "platform/ndr/ndr_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/ndr/refusal.h"

namespace dmi::ndr {
NdrStream NdrStream::Encoding(std::span<std::uint8_t> octets, FullPointerTable &table,
                              DataRepresentation representation) {
    // No allocator is needed: the destructor returns before using it unless the stream decodes.
    return NdrStream(Direction::Encode, &table, nullptr, octets.data(), nullptr, octets.size(), representation);
}

NdrStream NdrStream::Decoding(std::span<const std::uint8_t> octets, DataRepresentation representation,
                              FullPointerTable &table, Allocator &allocator, MessageSource *rest,
                              std::size_t expected) {
    table.ExpectReceived(std::max(octets.size(), rest ? expected : 0));
    return NdrStream(Direction::Decode, &table, &allocator, nullptr, octets.data(), octets.size(), representation, 0,
                     rest);
}

void NdrStream::RefuseBadData() { Refuse(rpc::RPC_X_BAD_STUB_DATA); }

void NdrStream::AwaitOctets(std::size_t at, std::size_t count) const {
    if (rest_ == nullptr || at > SIZE_MAX - count) RefuseBadData();
    const std::span<const std::uint8_t> all = rest_->Pull(at + count);
    in_ = all.data();
    size_ = all.size();
    if (at > size_ || count > size_ - at) RefuseBadData();
}
void Encoder::RefuseShortBuffer() { Refuse(rpc::RPC_X_BYTE_COUNT_TOO_SMALL); }

NdrStream::~NdrStream() {
    if (direction_ != Direction::Decode || kept_) return;
    table_->ReleaseDecoded(*allocator_);
    for (void **slot : outSlots_) *slot = nullptr;
}

// The octets stay as the allocator gave them; unlike NewUnnamed, nothing is zeroed here.
void *NdrStream::NewObject(std::uint32_t id, TypeTag type, std::size_t bytes, std::uint32_t count) {
    void *object = allocator_->Allocate(bytes);
    if (object == nullptr) Refuse(rpc::ERROR_OUTOFMEMORY);
    try {
        table_->Add(id, FullPointerTable::Referent{object, type, count});
    } catch (...) {
        // The table does not hold the object yet, so ReleaseDecoded would miss it.
        allocator_->Release(object);
        throw;
    }
    return object;
}

void *NdrStream::NewUnnamed(std::size_t bytes) {
    void *object = allocator_->Allocate(bytes);
    if (object == nullptr) Refuse(rpc::ERROR_OUTOFMEMORY);
    try {
        table_->AddUnnamed(object);
    } catch (...) {
        allocator_->Release(object);
        throw;
    }
    std::memset(object, 0, bytes);
    return object;
}

// Only slots noted here are nulled when a decode fails; otherwise they would keep pointing at
// released objects.
void NdrStream::NoteOutSlot(void **slot) {
    try {
        outSlots_.push_back(slot);
    } catch (const std::bad_alloc &) {
        Refuse(rpc::ERROR_OUTOFMEMORY);
    }
}

} // namespace dmi::ndr
