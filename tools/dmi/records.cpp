#include "records.h"

#include <cstdlib>
#include <unordered_set>

namespace dmi::cli {
namespace {

// A provider may send one object for several pointers; each allocation is freed once.
class Sweep {
public:
    template <class T>
    bool First(T *p) {
        return p && seen_.insert(static_cast<const void *>(p)).second;
    }
    ~Sweep() {
        for (const void *p : seen_) std::free(const_cast<void *>(p));
    }

    void String(DmiString *s) {
        if (First(s) && s->body) First(s->body);
    }
    void Union(DmiDataUnion &u) {
        switch (u.type) {
        case MIF_OCTETSTRING: String(u.value.octetString); break;
        case MIF_DISPLAYSTRING: String(u.value.displayString); break;
        case MIF_DATE: First(u.value.date); break;
        default: break;
        }
    }
    void Values(DmiAttributeValues *v) {
        if (!First(v) || !v->list) return;
        if (First(v->list))
            for (DmiUnsigned i = 0; i < v->size; ++i) Union(v->list[i].data);
    }
    void Ids(DmiIdList *ids) {
        if (First(ids) && ids->list) First(ids->list);
    }
    void Enums(DmiEnumList *e) {
        if (!First(e) || !e->list || !First(e->list)) return;
        for (DmiUnsigned i = 0; i < e->size; ++i) String(e->list[i].name);
    }

private:
    std::unordered_set<const void *> seen_;
};

template <class List, class Each>
void SweepList(Sweep &sweep, List *list, Each each) {
    if (!sweep.First(list) || !list->list || !sweep.First(list->list)) return;
    for (DmiUnsigned i = 0; i < list->size; ++i) each(list->list[i]);
}

} // namespace

void FreeRecord(DmiString *record) { Sweep().String(record); }

void FreeRecord(DmiStringList *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiString *s) { sweep.String(s); });
}

void FreeRecord(DmiFileTypeList *record) {
    Sweep sweep;
    SweepList(sweep, record, [](DmiFileType) {});
}

void FreeRecord(DmiDataUnion *record) {
    Sweep sweep;
    if (sweep.First(record)) sweep.Union(*record);
}

void FreeRecord(DmiAttributeValues *record) { Sweep().Values(record); }

void FreeRecord(DmiComponentList *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiComponentInfo &c) {
        sweep.String(c.name);
        sweep.String(c.pragma);
        sweep.String(c.description);
    });
}

void FreeRecord(DmiGroupList *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiGroupInfo &g) {
        sweep.String(g.name);
        sweep.String(g.pragma);
        sweep.String(g.className);
        sweep.String(g.description);
        sweep.Ids(g.keyList);
    });
}

void FreeRecord(DmiAttributeList *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiAttributeInfo &a) {
        sweep.String(a.name);
        sweep.String(a.pragma);
        sweep.String(a.description);
        sweep.Enums(a.enumList);
    });
}

void FreeRecord(DmiClassNameList *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiClassNameInfo &c) { sweep.String(c.className); });
}

void FreeRecord(DmiMultiRowData *record) {
    Sweep sweep;
    SweepList(sweep, record, [&](DmiRowData &r) {
        sweep.String(r.className);
        sweep.Values(r.keyList);
        sweep.Values(r.values);
    });
}

void FreeRecord(DmiNodeAddress *record) {
    Sweep sweep;
    if (!sweep.First(record)) return;
    sweep.String(record->address);
    sweep.String(record->rpc);
    sweep.String(record->transport);
}

} // namespace dmi::cli
