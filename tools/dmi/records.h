// Records that the library hands back belong to the caller, object by object: FreeRecord
// frees one record with everything it points to, walking the same record descriptions that
// the library's codec uses (wire/records.h).
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <vector>

#include "address_set.h"
#include "dmi/dmi.h"
#include "wire/records.h"

namespace dmi::cli {

// Every object reached from a record, freed once at the end, in the order reached: a provider
// may send one object for several pointers.
class RecordSweep {
public:
    RecordSweep() = default;
    RecordSweep(const RecordSweep &) = delete;
    RecordSweep &operator=(const RecordSweep &) = delete;
    ~RecordSweep();

    template <class T>
    void Object(T *object) {
        if (object == nullptr || !Reach(object)) return;
        Members(*object);
    }
    // What the destructor frees.
    const std::vector<const void *> &reached() const { return reached_; }

private:
    template <class T>
    void Members(T &value) {
        if constexpr (std::is_same_v<T, DmiDataUnion>) {
            std::apply([&](const auto &...arm) { (Arm(arm, value), ...); }, wire::DataUnionArms::arms);
        } else if constexpr (wire::DescribedRecord<T>) {
            std::apply([&](const auto &...f) { (Field(f, value), ...); }, wire::Record<T>::fields);
        }
    }
    template <class M>
    void Value(M &value) {
        if constexpr (std::is_pointer_v<M>) {
            Object(value);
        } else {
            Members(value);
        }
    }
    template <class R, class M>
    void Field(const wire::Member<R, M> &f, R &record) {
        Value(record.*f.pointer);
    }
    template <class R, class E>
    void Field(const wire::CountedArray<R, E> &f, R &record) {
        E *list = record.*f.list;
        if (list == nullptr || !Reach(list)) return;
        for (DmiUnsigned i = 0; i < record.*f.size; ++i) Value(list[i]);
    }
    template <class A>
    void Arm(const A &arm, DmiDataUnion &value) {
        if constexpr (std::is_pointer_v<typename A::Type>) {
            if (arm.type == value.type) Object(value.value.*arm.pointer);
        }
    }

    bool Reach(const void *object) {
        if (!seen_.Insert(object)) return false;
        reached_.push_back(object);
        return true;
    }

    AddressSet seen_;
    std::vector<const void *> reached_;
};

template <class T>
void FreeRecord(T *record) {
    RecordSweep().Object(record);
}

struct RecordDeleter {
    template <class T>
    void operator()(T *record) const {
        FreeRecord(record);
    }
};

template <class T>
using Owned = std::unique_ptr<T, RecordDeleter>;

// An out slot for a library call that owns whatever the library stores in it.
template <class T>
class OutRecord {
public:
    OutRecord() = default;
    OutRecord(const OutRecord &) = delete;
    OutRecord &operator=(const OutRecord &) = delete;
    ~OutRecord() { FreeRecord(record_); }
    T **slot() { return &record_; }
    T *get() const { return record_; }
    T *operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    T *record_ = nullptr;
};

} // namespace dmi::cli
