// The browser's owners of records the library hands back, which free them whole (each object
// once however many pointers share it) with the C++ layer's FreeReply.
#pragma once

#include <memory>

#include "dmi/dmi.hpp"

namespace dmi::cli {

struct RecordDeleter {
    template <class T>
    void operator()(T *record) const {
        FreeReply(record);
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
    ~OutRecord() { FreeReply(record_); }
    T **slot() { return &record_; }
    T *get() const { return record_; }
    T *operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    T *record_ = nullptr;
};

} // namespace dmi::cli
