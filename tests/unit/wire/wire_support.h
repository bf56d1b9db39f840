// Helpers shared by the codec's tests: octets from hex text, a message encoded two ways, an
// allocator that counts and can fail, a generator of random records built from the record descriptions, and the caller's
// object-by-object free of client-allocated records.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ndr/parameters.h"
#include "wire/printer.h"

namespace dmi::wire::testing {

using Octets = std::vector<std::uint8_t>;

// "07000000 0100" -> {7, 0, 0, 0, 1, 0}; spaces and newlines are ignored.
inline Octets FromHex(std::string_view text) {
    Octets octets;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '|') continue;
        digits += c;
        if (digits.size() == 2) {
            octets.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return octets;
}

inline std::string ToHex(const Octets &octets) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i != 0 && i % 4 == 0) text += ' ';
        text += kHex[octets[i] >> 4];
        text += kHex[octets[i] & 15];
    }
    return text;
}

// The octets of a message, encoded into a buffer of its bound and again into one of exactly
// the length written, where the flat parts at the end take the near-end path: both must
// agree, fill octets zeroed over whatever the buffers held.
template <class Put>
Octets EncodeMessage(Put &&put, DataRepresentation representation = kLittleEndianAscii) {
    Octets octets(EncodedBound(put), 0xee);
    FullPointerTable table;
    octets.resize(Encode(octets, table, put, representation));
    Octets exact(octets.size(), 0xdd);
    FullPointerTable again;
    EXPECT_EQ(Encode(exact, again, put, representation), exact.size());
    EXPECT_EQ(ToHex(exact), ToHex(octets));
    return octets;
}

// Tracks every live object; fails the allocation numbered `failAt` (0 = the first) if set.
class TestAllocator final : public Allocator {
public:
    explicit TestAllocator(long failAt = -1) : failAt_(failAt) {}
    ~TestAllocator() override {
        for (const auto &[object, size] : live_) std::free(object);
    }
    void *Allocate(std::size_t size) noexcept override {
        if (static_cast<long>(allocations_++) == failAt_) return nullptr;
        void *object = std::malloc(size == 0 ? 1 : size);
        live_[object] = size;
        liveBytes_ += size;
        peakBytes_ = std::max(peakBytes_, liveBytes_);
        return object;
    }
    void Release(void *object) noexcept override {
        auto found = live_.find(object);
        if (found == live_.end()) std::abort(); // released twice or never allocated
        liveBytes_ -= found->second;
        live_.erase(found);
        std::free(object);
    }
    std::size_t allocations() const { return allocations_; }
    std::size_t liveObjects() const { return live_.size(); }
    std::size_t peakBytes() const { return peakBytes_; }

private:
    long failAt_;
    std::size_t allocations_ = 0;
    std::size_t liveBytes_ = 0;
    std::size_t peakBytes_ = 0;
    std::map<void *, std::size_t> live_;
};

// The caller's side of the client allocator: frees each object of a decoded record once with
// free, however many pointers share it.
class ClientRecordFreer {
public:
    template <class T>
    void FreeReferent(T *object) {
        if (object == nullptr || !freed_.insert(object).second) return;
        FreeMembers(*object);
        std::free(const_cast<std::remove_const_t<T> *>(object));
    }

    template <class T>
    void FreeMembers(T &value) {
        if constexpr (DescribedRecord<T>) {
            std::apply([&](const auto &...f) { (FreeField(f, value), ...); }, Record<T>::fields);
        } else if constexpr (std::is_same_v<T, DmiDataUnion>) {
            std::apply([&](const auto &...arm) { ((arm.type == value.type ? FreeMembers(value.value.*arm.pointer) : void()), ...); },
                       DataUnionArms::arms);
        } else if constexpr (std::is_pointer_v<T>) {
            FreeReferent(value);
        }
    }

private:
    template <class R, class M>
    void FreeField(const Member<R, M> &f, R &record) {
        FreeMembers(record.*f.pointer);
    }
    template <class R, class E>
    void FreeField(const CountedArray<R, E> &f, R &record) {
        E *list = record.*f.list;
        if (list == nullptr || !freed_.insert(list).second) return;
        for (DmiUnsigned i = 0; i < record.*f.size; ++i) FreeMembers(list[i]);
        std::free(list);
    }

    std::set<const void *> freed_;
};

template <class T>
void FreeClientRecord(T *record) {
    ClientRecordFreer().FreeReferent(record);
}

// Random records of any described type, owned by the generator. Pointers are null, new, or
// (now and then) an object generated before, so aliasing occurs.
class RecordGenerator {
public:
    explicit RecordGenerator(std::uint32_t seed) : random_(seed) {}

    template <class T>
    T *New() {
        auto *object = static_cast<T *>(Store(sizeof(T)));
        Fill(*object);
        made_[kTypeTag<T>].push_back(object);
        return object;
    }

    template <class T>
    void Fill(T &value) {
        if constexpr (DescribedRecord<T>) {
            std::apply([&](const auto &...f) { (FillField(f, value), ...); }, Record<T>::fields);
        } else if constexpr (std::is_same_v<T, DmiDataUnion>) {
            static constexpr DmiDataType kArms[] = {MIF_COUNTER, MIF_COUNTER64, MIF_GAUGE, MIF_INTEGER,
                                                    MIF_INTEGER64, MIF_OCTETSTRING, MIF_DISPLAYSTRING, MIF_DATE};
            value.type = kArms[Below(8)];
            std::apply([&](const auto &...arm) { ((arm.type == value.type ? Fill(value.value.*arm.pointer) : void()), ...); },
                       DataUnionArms::arms);
        } else if constexpr (std::is_pointer_v<T>) {
            value = Pointer<std::remove_pointer_t<T>>();
        } else if constexpr (std::is_array_v<T>) {
            for (auto &c : value) Fill(c);
        } else if constexpr (std::is_enum_v<T>) {
            value = static_cast<T>(Below(4) == 0 ? Below(32768) : Below(12));
        } else if constexpr (sizeof(T) == 8) {
            value = static_cast<T>((std::uint64_t{random_()} << 32) | random_());
        } else {
            value = static_cast<T>(random_());
        }
    }

    std::uint32_t Below(std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_); }

private:
    template <class T>
    T *Pointer() {
        const std::uint32_t roll = Below(10);
        if (roll == 0) return nullptr;
        auto &earlier = made_[kTypeTag<T>];
        if (roll == 1 && !earlier.empty()) return static_cast<T *>(earlier[Below(earlier.size())]);
        return New<T>();
    }

    template <class R, class M>
    void FillField(const Member<R, M> &f, R &record) {
        Fill(record.*f.pointer);
    }

    template <class R, class E>
    void FillField(const CountedArray<R, E> &f, R &record) {
        const std::uint32_t size = Below(4);
        record.*f.size = size;
        if (size == 0 && Below(2) == 0) {
            record.*f.list = nullptr;
            return;
        }
        auto *list = static_cast<E *>(Store(sizeof(E) * size));
        for (std::uint32_t i = 0; i < size; ++i) Fill(list[i]);
        record.*f.list = list;
    }

    void *Store(std::size_t size) {
        storage_.push_back(std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1));
        return storage_.back().get();
    }

    std::mt19937 random_;
    std::vector<std::unique_ptr<std::max_align_t[]>> storage_;
    std::map<TypeTag, std::vector<void *>> made_;
};

} // namespace dmi::wire::testing
