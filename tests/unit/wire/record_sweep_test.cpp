// FreeReply: every object reached from a record the library returned is freed,
// once, however many pointers share it (the sanitizer builds report a leak or a second free).
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <gtest/gtest.h>

#include "records.h"

namespace {

// Every object made for a test, as the library would make it: one malloc each.
std::unordered_set<const void *> made;

// Builds records from separate malloc blocks and notes every address in a set, which must equal
// the set that a sweep reaches from the root. The helpers below all allocate through here, so a
// block the sweep misses and an address it wrongly follows both show as a difference.
void *Make(std::size_t size) {
    void *object = std::malloc(size);
    made.insert(object);
    return object;
}

// Copies the octets of the value, so T must be trivially copyable, and pointers inside it keep
// their targets: sharing survives the copy.
template <class T>
T *New(const T &value) {
    auto *object = static_cast<T *>(Make(sizeof(T)));
    std::memcpy(object, &value, sizeof(T));
    return object;
}

// Makes two objects, the body without a NUL and the record that points at it.
DmiString *NewString(const char *text) {
    const auto size = static_cast<DmiUnsigned>(std::strlen(text));
    char *body = static_cast<char *>(Make(size));
    std::memcpy(body, text, size);
    return New(DmiString{size, body});
}

// Makes the array first, then the list record that holds its address and count: two objects per
// call.
template <class L, class E>
L *NewList(std::initializer_list<E> items) {
    auto *list = static_cast<E *>(Make(sizeof(E) * items.size()));
    std::copy(items.begin(), items.end(), list);
    return New(L{static_cast<DmiUnsigned>(items.size()), list});
}

template <class T>
void ExpectEveryObjectReached(T *record) {
    dmi::FreeReply(record);
    made.clear();
}

TEST(RecordSweep, FreesEveryObjectOnceWhateverSharesIt) {
    DmiString *shared = NewString("shared");
    DmiDataUnion text{}, date{}, number{};
    text.type = MIF_DISPLAYSTRING;
    text.value.displayString = shared;
    date.type = MIF_DATE;
    date.value.date = New(DmiTimestamp{});
    number.type = MIF_COUNTER64;
    number.value.counter64 = 0xffffffffffffffffULL;
    auto *keys = NewList<DmiAttributeValues>({DmiAttributeData{1, text}, DmiAttributeData{2, number}});
    auto *values = NewList<DmiAttributeValues>({DmiAttributeData{3, date}, DmiAttributeData{4, text}});
    ExpectEveryObjectReached(NewList<DmiMultiRowData>(
        {DmiRowData{1, 2, shared, keys, values}, DmiRowData{1, 3, NewString("other"), keys, nullptr}}));

    auto *enums = NewList<DmiEnumList>({DmiEnumInfo{NewString("on"), 1}, DmiEnumInfo{nullptr, 0}});
    ExpectEveryObjectReached(NewList<DmiAttributeList>(
        {DmiAttributeInfo{1, NewString("state"), nullptr, nullptr, MIF_SPECIFIC, MIF_READ_WRITE, MIF_INTEGER, 4, enums},
         DmiAttributeInfo{2, NewString("copy"), nullptr, nullptr, MIF_SPECIFIC, MIF_READ_ONLY, MIF_INTEGER, 4,
                          enums}}));

    auto *ids = NewList<DmiIdList>({DmiId{1}, DmiId{2}});
    ExpectEveryObjectReached(
        NewList<DmiGroupList>({DmiGroupInfo{1, NewString("g"), nullptr, NewString("DMTF|G|001"), nullptr, ids}}));
    ExpectEveryObjectReached(New(DmiNodeAddress{NewString("host"), nullptr, NewString("ncalrpc")}));
    ExpectEveryObjectReached(static_cast<DmiStringList *>(nullptr));
}

} // namespace
