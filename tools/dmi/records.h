// Records that the library hands back belong to the caller, object by object: these free
// one record with everything it points to.
#pragma once

#include <memory>

#include "dmi/dmi.h"

namespace dmi::cli {

void FreeRecord(DmiString *record);
void FreeRecord(DmiStringList *record);
void FreeRecord(DmiFileTypeList *record);
void FreeRecord(DmiDataUnion *record);
void FreeRecord(DmiAttributeValues *record);
void FreeRecord(DmiComponentList *record);
void FreeRecord(DmiGroupList *record);
void FreeRecord(DmiAttributeList *record);
void FreeRecord(DmiClassNameList *record);
void FreeRecord(DmiMultiRowData *record);
void FreeRecord(DmiNodeAddress *record);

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
