// Records that the library hands back belong to the caller, object by object: FreeRecord
// frees one record with everything it points to, each object once however many pointers
// share it, through the C++ layer's FreeReply.
#pragma once

#include <memory>

#include "dmi/dmi.hpp"

namespace dmi::cli {

template <class T>
void FreeRecord(T *record) {
    FreeReply(record);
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
