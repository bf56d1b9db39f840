/*
 * Cursors sit in a map keyed by random UUID, and a counter that open and each successful find
 * advance ranks them by last use. The pointer find returns holds until that cursor is closed or a
 * later open evicts it.
 */
#include "platform/epm/lookup_handles.h"

#include <algorithm>

namespace dmi::rpc::epm {

ContextHandle LookupHandles::open(Cursor cursor) {
    if (capacity_ == 0) return {};
    if (cursors_.size() >= capacity_) {
        auto oldest = std::min_element(cursors_.begin(), cursors_.end(),
                                       [](const auto &a, const auto &b) { return a.second.lastUse < b.second.lastUse; });
        cursors_.erase(oldest);
    }
    ContextHandle handle;
    // Drawn again on a clash, since emplace would keep the older cursor and drop the new one.
    do handle.uuid = randomUuid();
    while (cursors_.count(handle.uuid) != 0);
    cursor.lastUse = ++clock_;
    cursors_.emplace(handle.uuid, std::move(cursor));
    return handle;
}

Cursor *LookupHandles::find(const ContextHandle &handle, InquiryKind kind) {
    if (handle.attributes != 0) return nullptr;
    auto it = cursors_.find(handle.uuid);
    if (it == cursors_.end() || it->second.kind != kind) return nullptr;
    it->second.lastUse = ++clock_;
    return &it->second;
}

bool LookupHandles::close(const ContextHandle &handle) {
    return handle.attributes == 0 && cursors_.erase(handle.uuid) != 0;
}

} // namespace dmi::rpc::epm
