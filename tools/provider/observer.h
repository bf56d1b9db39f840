// What changed in the database, for whoever delivers indications. Observers are told after
// the change is made and the database lock is released, on the thread that made it, so an
// observer may read the database but should hand slow work to a thread of its own.
#pragma once

#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "provider/records.h"

namespace dmi::provider {

struct ComponentSummary {
    DmiId id = 0;
    std::string name;
    std::string pragma;
    std::string description;
};

struct GroupSummary {
    DmiId id = 0;
    std::string name;
    std::string className;
    std::string pragma;
    std::string description;
    std::vector<DmiId> keys;
};

// A table row, every known value included, keys first among them in id order.
struct RowSnapshot {
    DmiId compId = 0;
    DmiId groupId = 0;
    std::string className;
    AttributeValueList keys;
    AttributeValueList values;
};

class DatabaseObserver {
public:
    virtual ~DatabaseObserver() = default;
    virtual void ComponentAdded(const ComponentSummary &) {}
    virtual void ComponentDeleted(DmiId) {}
    virtual void LanguageAdded(DmiId, const std::string &) {}
    virtual void LanguageDeleted(DmiId, const std::string &) {}
    virtual void GroupAdded(DmiId, const GroupSummary &) {}
    virtual void GroupDeleted(DmiId, DmiId) {}
    // Rows of keyed tables, in every component (subscriptions are those of component 1).
    virtual void RowAdded(const RowSnapshot &) {}
    virtual void RowChanged(const RowSnapshot &) {}
    virtual void RowDeleted(const RowSnapshot &) {}
};

// The records of the indications that carry them, allocated through `memory`.
DmiComponentInfo *NewComponentInfo(RecordMemory &memory, const ComponentSummary &summary);
DmiGroupInfo *NewGroupInfo(RecordMemory &memory, const GroupSummary &summary);
DmiRowData *NewRowData(RecordMemory &memory, const RowSnapshot &row);

} // namespace dmi::provider
