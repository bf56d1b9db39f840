// The records of requests, kept alive by one Requests object for as long as a test needs
// them; and readers of the records that replies bring.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace dmi::provider::test {

// Each record goes to the back of a deque and is handed out by pointer or pointed to by another
// record. Adding at the end of a deque leaves its elements where they are, so these pointers hold
// while more records are made; a vector could move them. Nothing is removed before the object
// itself goes.
class Requests {
public:
    DmiString *Str(std::string text) {
        std::string &kept = texts_.emplace_back(std::move(text));
        // The pointer is taken from the kept string, not from the parameter, whose characters may
        // lie inside the object that is about to go. The size leaves out the terminating null:
        // "DCE" gives 3.
        return &strings_.emplace_back(DmiString{static_cast<DmiUnsigned>(kept.size()), kept.data()});
    }
    DmiDataUnion Int(DmiInteger value) {
        DmiDataUnion u{};
        u.type = MIF_INTEGER;
        u.value.integer = value;
        return u;
    }
    DmiDataUnion Text(std::string text) {
        DmiDataUnion u{};
        u.type = MIF_DISPLAYSTRING;
        u.value.displayString = Str(std::move(text));
        return u;
    }
    DmiDataUnion Date(const std::string &text) {
        DmiTimestamp &stamp = stamps_.emplace_back();
        std::memset(&stamp, 0, sizeof stamp);
        // Copies at most one record's worth of characters; after a shorter text the rest stays
        // zero.
        std::memcpy(&stamp, text.data(), std::min(text.size(), sizeof stamp));
        DmiDataUnion u{};
        u.type = MIF_DATE;
        u.value.date = &stamp;
        return u;
    }
    // Gives a union made by Int, Text or Date an address, for calls that take a pointer.
    DmiDataUnion *Value(DmiDataUnion u) { return &unions_.emplace_back(u); }
    DmiAttributeValues *Values(std::vector<DmiAttributeData> list) {
        std::vector<DmiAttributeData> &kept = lists_.emplace_back(std::move(list));
        return &values_.emplace_back(DmiAttributeValues{static_cast<DmiUnsigned>(kept.size()), kept.data()});
    }
    DmiFileDataList *File(std::string text, DmiFileType type = DMI_MIF_FILE_DATA) {
        DmiFileDataInfo &info = files_.emplace_back(DmiFileDataInfo{type, Str(std::move(text))});
        return &fileLists_.emplace_back(DmiFileDataList{1, &info});
    }
    DmiRowData *Row(DmiId compId, DmiId groupId, std::vector<DmiAttributeData> keys,
                    std::vector<DmiAttributeData> values = {}) {
        // An empty list becomes a null pointer, not a record of size 0. A row to be deleted, for
        // one, is named by its keys alone and has null values.
        return &rows_.emplace_back(DmiRowData{compId, groupId, nullptr, keys.empty() ? nullptr : Values(std::move(keys)),
                                              values.empty() ? nullptr : Values(std::move(values))});
    }
    DmiMultiRowData *Rows(std::vector<DmiRowData> rows) {
        // The rows are copied, but what they point to is not: their key and value records must
        // live as long as this list.
        std::vector<DmiRowData> &kept = rowLists_.emplace_back(std::move(rows));
        return &multiRows_.emplace_back(DmiMultiRowData{static_cast<DmiUnsigned>(kept.size()), kept.data()});
    }
    DmiMultiRowRequest *Request(DmiId compId, DmiId groupId, DmiRequestMode mode, DmiAttributeValues *keys) {
        DmiRowRequest &r = rowRequests_.emplace_back(DmiRowRequest{compId, groupId, mode, keys, nullptr});
        return &multiRequests_.emplace_back(DmiMultiRowRequest{1, &r});
    }

private:
    std::deque<std::string> texts_;
    std::deque<DmiString> strings_;
    std::deque<DmiTimestamp> stamps_;
    std::deque<DmiDataUnion> unions_;
    std::deque<std::vector<DmiAttributeData>> lists_;
    std::deque<DmiAttributeValues> values_;
    std::deque<DmiFileDataInfo> files_;
    std::deque<DmiFileDataList> fileLists_;
    std::deque<DmiRowData> rows_;
    std::deque<std::vector<DmiRowData>> rowLists_;
    std::deque<DmiMultiRowData> multiRows_;
    std::deque<DmiRowRequest> rowRequests_;
    std::deque<DmiMultiRowRequest> multiRequests_;
};

inline std::string TextOf(const DmiString *s) {
    if (!s || !s->body) return "<null>";
    std::string text(s->body, s->size);
    // Takes off one terminating null if the size counted it, so a "DCE" of size 3 and one of size
    // 4 compare equal.
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// A DmiNodeAddress over texts it keeps.
struct NodeAddress {
    NodeAddress(std::string address, std::string transport) {
        // The record points into the requests member beside it, so it is good only while this
        // object lives.
        record = DmiNodeAddress{requests.Str(std::move(address)), requests.Str("DCE"), requests.Str(std::move(transport))};
    }
    Requests requests;
    DmiNodeAddress record{};
};

} // namespace dmi::provider::test
