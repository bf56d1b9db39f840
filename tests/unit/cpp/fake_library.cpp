#include "fake_library.h"

#include <cstdlib>
#include <cstring>

namespace dmi::fake {
namespace {

void *New(std::size_t size) {
    void *object = std::calloc(1, size);
    if (!object) std::abort();
    return object;
}

DmiString *Text(const std::string &text) {
    auto *s = static_cast<DmiString *>(New(sizeof(DmiString)));
    s->size = static_cast<DmiUnsigned>(text.size());
    s->body = static_cast<char *>(New(text.size() + 1));
    std::memcpy(s->body, text.data(), text.size());
    return s;
}

// Row `index` of table (1, 2): key attribute 1, a text 2 and a date 3; the key list and the
// values are one object, and the text is shared by the class name.
DmiMultiRowData *RowReply(unsigned index) {
    auto *rows = static_cast<DmiMultiRowData *>(New(sizeof(DmiMultiRowData)));
    rows->size = 1;
    rows->list = static_cast<DmiRowData *>(New(sizeof(DmiRowData)));
    auto *values = static_cast<DmiAttributeValues *>(New(sizeof(DmiAttributeValues)));
    values->size = 3;
    values->list = static_cast<DmiAttributeData *>(New(3 * sizeof(DmiAttributeData)));
    DmiString *text = Text("row " + std::to_string(index));
    auto *date = static_cast<DmiTimestamp *>(New(sizeof(DmiTimestamp)));
    std::memcpy(date, "20270103020304.000000+000   ", sizeof(DmiTimestamp));
    values->list[0] = {1, {MIF_INTEGER, {}}};
    values->list[0].data.value.integer = static_cast<DmiInteger>(10 * (index + 1));
    values->list[1] = {2, {MIF_DISPLAYSTRING, {}}};
    values->list[1].data.value.displayString = text;
    values->list[2] = {3, {MIF_DATE, {}}};
    values->list[2].data.value.date = date;
    rows->list[0] = {1, 2, text, values, values};
    return rows;
}

} // namespace

Library &State() {
    static Library library;
    return library;
}

} // namespace dmi::fake

using dmi::fake::State;

extern "C" {

DmiErrorStatus DmiRemoteRegister(DmiHandle *handle, DmiNodeAddress *node) {
    if (State().registerStatus) return State().registerStatus;
    State().registeredAddress.assign(node->address->body, node->address->size);
    ++State().registrations;
    *handle = reinterpret_cast<DmiHandle>(0x1);
    return 0;
}

DmiErrorStatus DmiUnregister(DmiHandle) {
    --State().registrations;
    return 0;
}

// Components from after `compId` (DMI_NEXT) or the first, at most `maxCount`; each one's
// pragma and description are its name's object.
DmiErrorStatus DmiListComponents(DmiHandle, DmiRequestMode mode, DmiUnsigned maxCount, DmiBoolean, DmiBoolean,
                                 DmiId compId, DmiComponentList **out) {
    State().listCalls.push_back({mode, maxCount, compId});
    const unsigned first = mode == DMI_NEXT ? compId + 1 : mode == DMI_UNIQUE ? compId : 1;
    if (first > State().components || first == 0) return DMIERR_COMPONENT_NOT_FOUND;
    unsigned count = State().components - first + 1;
    if (mode == DMI_UNIQUE) count = 1;
    if (maxCount && count > maxCount) count = maxCount;
    auto *list = static_cast<DmiComponentList *>(dmi::fake::New(sizeof(DmiComponentList)));
    list->size = count;
    list->list = static_cast<DmiComponentInfo *>(dmi::fake::New(count * sizeof(DmiComponentInfo)));
    for (unsigned i = 0; i < count; ++i) {
        DmiString *name = dmi::fake::Text("c" + std::to_string(first + i));
        list->list[i] = {first + i, name, name, name, 0};
    }
    *out = list;
    return 0;
}

// Rows of table (1, 2) in key order; anything else is not found.
DmiErrorStatus DmiGetMultiple(DmiHandle, DmiMultiRowRequest *request, DmiMultiRowData **out) {
    const DmiRowRequest &r = request->list[0];
    DmiInteger key = r.keyList ? r.keyList->list[0].data.value.integer : 0;
    State().rowRequests.push_back(std::to_string(r.requestMode) + ":" + std::to_string(key));
    if (r.compId != 1 || r.groupId != 2) return DMIERR_GROUP_NOT_FOUND;
    unsigned index = r.requestMode == DMI_FIRST ? 0 : static_cast<unsigned>(key / 10) - (r.requestMode == DMI_UNIQUE);
    if (index >= State().rows) return DMIERR_ROW_NOT_FOUND;
    *out = dmi::fake::RowReply(index);
    return 0;
}

// A failure that still wrote a reply: it is the caller's to free as well.
DmiErrorStatus DmiAddComponent(DmiHandle, DmiFileDataList *, DmiId *, DmiStringList **errors) {
    auto *list = static_cast<DmiStringList *>(dmi::fake::New(sizeof(DmiStringList)));
    list->size = 2;
    list->list = static_cast<DmiString **>(dmi::fake::New(2 * sizeof(DmiString *)));
    list->list[0] = list->list[1] = dmi::fake::Text("line 3: Name expected");
    *errors = list;
    return DMIERR_BAD_SCHEMA_DESCRIPTION_FILE;
}

DmiErrorStatus DmiStartDeliverIndications(DmiUnsigned, DmiIndicationCallbacks *callbacks) {
    if (State().startStatus) return State().startStatus;
    State().callbacks = *callbacks;
    ++State().listening;
    return 0;
}

DmiErrorStatus DmiStopDeliverIndications(DmiUnsigned) {
    State().callbacks = {};
    --State().listening;
    return 0;
}

} // extern "C"
