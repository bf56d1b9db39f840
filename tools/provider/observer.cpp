#include "provider/observer.h"

namespace dmi::provider {

DmiComponentInfo *NewComponentInfo(RecordMemory &memory, const ComponentSummary &summary) {
    auto *info = NewRecords<DmiComponentInfo>(memory);
    info->id = summary.id;
    info->name = NewString(memory, summary.name);
    if (!summary.pragma.empty()) info->pragma = NewString(memory, summary.pragma);
    if (!summary.description.empty()) info->description = NewString(memory, summary.description);
    info->exactMatch = 1;
    return info;
}

DmiGroupInfo *NewGroupInfo(RecordMemory &memory, const GroupSummary &summary) {
    auto *info = NewRecords<DmiGroupInfo>(memory);
    info->id = summary.id;
    info->name = NewString(memory, summary.name);
    info->className = NewString(memory, summary.className);
    if (!summary.pragma.empty()) info->pragma = NewString(memory, summary.pragma);
    if (!summary.description.empty()) info->description = NewString(memory, summary.description);
    if (!summary.keys.empty()) {
        info->keyList = NewRecords<DmiIdList>(memory);
        info->keyList->size = static_cast<DmiUnsigned>(summary.keys.size());
        info->keyList->list = NewRecords<DmiId>(memory, summary.keys.size());
        for (std::size_t i = 0; i < summary.keys.size(); ++i) info->keyList->list[i] = summary.keys[i];
    }
    return info;
}

DmiRowData *NewRowData(RecordMemory &memory, const RowSnapshot &row) {
    auto *data = NewRecords<DmiRowData>(memory);
    data->compId = row.compId;
    data->groupId = row.groupId;
    data->className = NewString(memory, row.className);
    data->keyList = NewAttributeValues(memory, row.keys);
    data->values = NewAttributeValues(memory, row.values);
    return data;
}

} // namespace dmi::provider
