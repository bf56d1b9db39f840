// Records that the library hands back belong to the caller, object by object: FreeRecord
// frees one record with everything it points to, each object once however many pointers
// share it, through the helpers every program gets in dmi/dmi_util.h.
#pragma once

#include <memory>
#include <type_traits>

#include "dmi/dmi.h"
#include "dmi/dmi_util.h"

namespace dmi::cli {

template <class T>
void FreeRecord(T *record) {
    if constexpr (std::is_same_v<T, DmiAttributeList>) {
        DmiFreeAttributeList(record);
    } else if constexpr (std::is_same_v<T, DmiAttributeValues>) {
        DmiFreeAttributeValues(record);
    } else if constexpr (std::is_same_v<T, DmiClassNameList>) {
        DmiFreeClassNameList(record);
    } else if constexpr (std::is_same_v<T, DmiComponentList>) {
        DmiFreeComponentList(record);
    } else if constexpr (std::is_same_v<T, DmiDataUnion>) {
        DmiFreeDataUnion(record);
    } else if constexpr (std::is_same_v<T, DmiFileTypeList>) {
        DmiFreeFileTypeList(record);
    } else if constexpr (std::is_same_v<T, DmiGroupList>) {
        DmiFreeGroupList(record);
    } else if constexpr (std::is_same_v<T, DmiMultiRowData>) {
        DmiFreeMultiRowData(record);
    } else if constexpr (std::is_same_v<T, DmiNodeAddress>) {
        DmiFreeNodeAddress(record);
    } else if constexpr (std::is_same_v<T, DmiString>) {
        DmiFreeString(record);
    } else {
        static_assert(std::is_same_v<T, DmiStringList>, "a record the library returns");
        DmiFreeStringList(record);
    }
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
