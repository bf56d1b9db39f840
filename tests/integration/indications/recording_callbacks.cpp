#include "recording_callbacks.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace dmi::indications::test {
namespace {

std::string Join(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string Sender(const DmiNodeAddress *s) { return Text(s->address) + "," + Text(s->rpc) + "," + Text(s->transport); }

DmiErrorStatus Record(DmiUnsigned handle, DmiId compId, std::string line) {
    Seen &seen = TheSeen();
    if (seen.during) seen.during(handle, compId);
    seen.Add(std::move(line));
    return seen.resultFor ? seen.resultFor(handle) : seen.result.load();
}

std::string Rows(const DmiRowData &r) {
    std::string out = std::to_string(r.compId) + "/" + std::to_string(r.groupId) + "/" + Text(r.className);
    for (const DmiAttributeValues *v : {r.keyList, r.values}) {
        out += v ? "/" + std::to_string(v->size) : "/-";
        for (DmiUnsigned i = 0; v && i < v->size; ++i) {
            const DmiAttributeData &d = v->list[i];
            out += ":" + std::to_string(d.id) + "=";
            if (d.data.type == MIF_INTEGER) out += std::to_string(d.data.value.integer);
            else if (d.data.type == MIF_DISPLAYSTRING) out += Text(d.data.value.displayString);
            else if (d.data.type == MIF_COUNTER64) out += std::to_string(d.data.value.counter64);
            else if (d.data.type == MIF_DATE) out += std::string(d.data.value.date->year, sizeof(DmiTimestamp));
            else out += "type" + std::to_string(int(d.data.type));
        }
    }
    return out;
}

DmiErrorStatus DMI_API OnEvent(DmiUnsigned h, DmiNodeAddress *s, DmiString *language, DmiId compId,
                               DmiTimestamp *t, DmiMultiRowData *rows) {
    std::string line = Join({"event", std::to_string(h), Sender(s), Text(language), std::to_string(compId),
                             std::string(t->year, sizeof *t), std::to_string(rows->size)});
    for (DmiUnsigned i = 0; i < rows->size; ++i) line += " " + Rows(rows->list[i]);
    return Record(h, compId, line);
}
DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned h, DmiNodeAddress *s, DmiComponentInfo *i) {
    return Record(h, i->id, Join({"component+", std::to_string(h), Sender(s), std::to_string(i->id), Text(i->name),
                                  Text(i->pragma), Text(i->description), std::to_string(i->exactMatch)}));
}
DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned h, DmiNodeAddress *s, DmiId compId) {
    return Record(h, compId, Join({"component-", std::to_string(h), Sender(s), std::to_string(compId)}));
}
DmiErrorStatus DMI_API OnLanguageAdded(DmiUnsigned h, DmiNodeAddress *s, DmiId compId, DmiString *l) {
    return Record(h, compId, Join({"language+", std::to_string(h), Sender(s), std::to_string(compId), Text(l)}));
}
DmiErrorStatus DMI_API OnLanguageDeleted(DmiUnsigned h, DmiNodeAddress *s, DmiId compId, DmiString *l) {
    return Record(h, compId, Join({"language-", std::to_string(h), Sender(s), std::to_string(compId), Text(l)}));
}
DmiErrorStatus DMI_API OnGroupAdded(DmiUnsigned h, DmiNodeAddress *s, DmiId compId, DmiGroupInfo *g) {
    std::string keys = g->keyList ? std::to_string(g->keyList->size) : "-";
    for (DmiUnsigned i = 0; g->keyList && i < g->keyList->size; ++i) keys += ":" + std::to_string(g->keyList->list[i]);
    return Record(h, compId, Join({"group+", std::to_string(h), Sender(s), std::to_string(compId), std::to_string(g->id),
                                   Text(g->name), Text(g->pragma), Text(g->className), Text(g->description), keys}));
}
DmiErrorStatus DMI_API OnGroupDeleted(DmiUnsigned h, DmiNodeAddress *s, DmiId compId, DmiId groupId) {
    return Record(h, compId, Join({"group-", std::to_string(h), Sender(s), std::to_string(compId), std::to_string(groupId)}));
}
DmiErrorStatus DMI_API OnNotice(DmiUnsigned h, DmiNodeAddress *s, DmiBoolean expired, DmiRowData *r) {
    return Record(h, r->compId, Join({"notice", std::to_string(h), Sender(s), std::to_string(expired), Rows(*r)}));
}
DmiErrorStatus DMI_API OnOtherComponentDeleted(DmiUnsigned h, DmiNodeAddress *, DmiId compId) {
    return Record(h, compId, "other " + std::to_string(compId));
}

} // namespace

void Seen::Add(std::string line) {
    std::lock_guard g(mutex);
    if (echo) std::printf("%s\n", line.c_str()), std::fflush(stdout);
    lines.push_back(std::move(line));
}

std::vector<std::string> Seen::Take() {
    std::lock_guard g(mutex);
    return std::exchange(lines, {});
}

Seen &TheSeen() {
    static Seen seen;
    return seen;
}

DmiIndicationCallbacks RecordingCallbacks() {
    return {OnEvent,         OnComponentAdded, OnComponentDeleted, OnLanguageAdded,
            OnLanguageDeleted, OnGroupAdded,   OnGroupDeleted,     OnNotice};
}

DmiIndicationCallbacks OtherCallbacks() {
    DmiIndicationCallbacks table{};
    table.DmiComponentDeleted = OnOtherComponentDeleted;
    return table;
}

std::string Text(const DmiString *s) { return s && s->body ? std::string(s->body, s->size) : "(null)"; }

DmiString Str(const char *text) { return DmiString{DmiUnsigned(std::strlen(text)), const_cast<char *>(text)}; }

} // namespace dmi::indications::test
