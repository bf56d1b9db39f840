/*
 * Builds the Indication values that the engine posts: a label paired with a function that makes
 * the matching client call for a given binding, handle and sender. Records that a call needs are
 * made once in an arena, and the function holds a shared pointer to it, so copies in several
 * subscribers' queues use the same records. The last copy to go frees them. Nothing refers to the
 * builder's arguments afterwards, as sending happens later and on other threads.
 */
#include "provider/indications.h"

#include <cstring>
#include <memory>

#include "provider/session.h"
#include "wire/indication_client.h"

namespace dmi::provider {
namespace {

namespace call = wire::indication;

// The records of one indication, shared by every subscriber's copy of it and only read.
using Records = std::shared_ptr<ArenaMemory>;

Records NewArena() { return std::make_shared<ArenaMemory>(); }

} // namespace

Indication ComponentAddedIndication(const ComponentSummary &summary) {
    Records arena = NewArena();
    DmiComponentInfo *info = NewComponentInfo(*arena, summary);
    // The captured arena looks unused but owns what info points to; without it the records would
    // be gone when this function returns.
    return {"component added", [arena, info](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiComponentAdded(b, h, sender, info);
            }};
}

Indication ComponentDeletedIndication(DmiId compId) {
    // Plain ids are captured by value, so no arena is needed.
    return {"component deleted", [compId](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiComponentDeleted(b, h, sender, compId);
            }};
}

Indication LanguageAddedIndication(DmiId compId, const std::string &language) {
    Records arena = NewArena();
    // The text is put in the arena because the caller's string may not outlive the delivery.
    DmiString *text = NewString(*arena, language);
    return {"language added", [arena, compId, text](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiLanguageAdded(b, h, sender, compId, text);
            }};
}

Indication LanguageDeletedIndication(DmiId compId, const std::string &language) {
    Records arena = NewArena();
    DmiString *text = NewString(*arena, language);
    return {"language deleted",
            [arena, compId, text](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiLanguageDeleted(b, h, sender, compId, text);
            }};
}

Indication GroupAddedIndication(DmiId compId, const GroupSummary &summary) {
    Records arena = NewArena();
    DmiGroupInfo *info = NewGroupInfo(*arena, summary);
    return {"group added", [arena, compId, info](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiGroupAdded(b, h, sender, compId, info);
            }};
}

Indication GroupDeletedIndication(DmiId compId, DmiId groupId) {
    return {"group deleted", [compId, groupId](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                call::DmiGroupDeleted(b, h, sender, compId, groupId);
            }};
}

Indication EventIndication(const Event &event, const std::string &timestamp) {
    Records arena = NewArena();
    DmiString *language = NewString(*arena, kDefaultLanguage);
    auto *stamp = NewRecords<DmiTimestamp>(*arena);
    // Copies the characters without a terminating NUL. Taking the smaller size keeps the copy
    // within both the string and the record.
    std::memcpy(stamp, timestamp.data(), std::min(timestamp.size(), sizeof *stamp));
    // An event carries the class name of its group but no group id or keys, so the id is 0 and the
    // key list is empty.
    RowSnapshot row{event.compId, 0, event.className, {}, event.values};
    auto *rows = NewRecords<DmiMultiRowData>(*arena);
    // The client call takes a list of rows; an event always fills it with exactly one.
    rows->size = 1;
    rows->list = NewRowData(*arena, row);
    const DmiId compId = event.compId;
    return {"event", [arena, language, compId, stamp, rows](const rpc::BindingRef &b, std::uint32_t h,
                                                             DmiNodeAddress *sender) {
                call::DmiDeliverEvent(b, h, sender, language, compId, stamp, rows);
            }};
}

Indication SubscriptionNoticeIndication(bool expired, const RowSnapshot &subscription) {
    Records arena = NewArena();
    DmiRowData *row = NewRowData(*arena, subscription);
    return {expired ? "expiration notice" : "expiration warning",
            [arena, expired, row](const rpc::BindingRef &b, std::uint32_t h, DmiNodeAddress *sender) {
                // Warning and expiration share one call, told apart by this flag: 1 once expired,
                // 0 for the advance warning.
                call::DmiSubscriptionNotice(b, h, sender, expired ? 1 : 0, row);
            }};
}

} // namespace dmi::provider
