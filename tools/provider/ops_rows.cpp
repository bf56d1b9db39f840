// Reading and writing attribute values, and the rows of keyed tables.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "provider/operations.h"
#include "provider/records.h"
#include "provider/rows.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

struct Located {
    const Component *component = nullptr;
    const Group *group = nullptr;
};

template <typename Components>
DmiErrorStatus Locate(const Components &all, DmiId compId, DmiId groupId, Located *out) {
    auto component = all.find(compId);
    if (component == all.end()) return status::kComponentNotFound;
    auto group = component->second.groups.find(groupId);
    if (group == component->second.groups.end()) return status::kGroupNotFound;
    *out = {&component->second, &group->second};
    return status::kOk;
}

// Why a value can't be read, or kOk.
DmiErrorStatus Readable(const Component &component, const Attribute &attribute, const Value &value) {
    if (attribute.access == MIF_WRITE_ONLY) return status::kIllegalToGet;
    if (attribute.access == MIF_UNSUPPORTED) return status::kAttributeNotSupported;
    switch (value.state) {
    case ValueState::kKnown: return value.type == WireType(attribute) ? status::kOk : status::kDatabaseCorrupt;
    case ValueState::kUnknown: return status::kValueUnknown;
    case ValueState::kUnsupported: return status::kAttributeNotSupported;
    case ValueState::kInstrumented: {
        const Path *path = FindPath(component, value.text);
        bool direct = path && std::any_of(path->targets.begin(), path->targets.end(),
                                          [](const PathTarget &target) { return target.directInterface; });
        return direct ? status::kDirectInterfaceNotRegistered : status::kOverlayNameNotFound;
    }
    }
    return status::kValueUnknown;
}

// The row a read addresses: `mode` as in DmiGetMultiple; a scalar group has one row only.
// `*index` holds on entry the row read before from these rows, if any (kNoRow if none).
DmiErrorStatus SelectRow(const Group &group, const std::vector<Row> &rows, DmiRequestMode mode,
                         const DmiAttributeValues *keyList, std::size_t *index) {
    const std::size_t near = *index;
    AttributeValueList pairs;
    bool given = false;
    if (DmiErrorStatus read = ReadAttributeValues(keyList, &pairs, &given); read != status::kOk) return read;
    if (mode != DMI_UNIQUE && mode != DMI_FIRST && mode != DMI_NEXT) return status::kIllFormedCommand;
    if (!group.table()) {
        if (!pairs.empty()) return status::kIllegalKeys;
        if (mode == DMI_NEXT || rows.empty()) return status::kRowNotFound;
        *index = 0;
        return status::kOk;
    }
    if (mode == DMI_FIRST) {
        *index = 0;
        return rows.empty() ? status::kRowNotFound : status::kOk;
    }
    KeyValues keys;
    if (DmiErrorStatus matched = MatchKeyList(group, pairs, &keys); matched != status::kOk) return matched;
    *index = mode == DMI_UNIQUE ? FindRow(group, rows, keys, near) : RowAfter(group, rows, keys, near);
    return *index == kNoRow ? status::kRowNotFound : status::kOk;
}

// The rows of one group as one DmiGetMultiple reads them: a live group's rows are made once a
// call, however many of its rows the call asks for, and `last` is the row read last.
struct RowsRead {
    explicit RowsRead(const Group &group) : view(group) {}
    GroupRows view;
    std::size_t last = kNoRow;
};

// One row data element of a DmiGetMultiple reply.
DmiErrorStatus ReadRow(const Call &call, const Component &component, const Group &group, RowsRead &read,
                       const DmiRowRequest &request, DmiRowData *out) {
    std::size_t index = read.last;
    DmiErrorStatus selected = SelectRow(group, read.view.rows(), request.requestMode, request.keyList, &index);
    if (selected != status::kOk) return selected;
    read.last = index;
    const Row &row = read.view.rows()[index];
    const bool chosen = request.ids && request.ids->size > 0;
    if (chosen && !request.ids->list) return status::kIllFormedCommand;
    DmiAttributeValues *values =
        NewAttributeValues(call.memory, chosen ? request.ids->size : group.attributes.size());
    if (chosen) {
        for (DmiUnsigned i = 0; i < request.ids->size; ++i) {
            std::size_t at = AttributeIndex(group, request.ids->list[i]);
            if (at == std::string::npos) return status::kAttributeNotFound;
            DmiErrorStatus readable = Readable(component, group.attributes[at], row[at]);
            if (readable != status::kOk) return readable;
            Append(call.memory, values, group.attributes[at].id, row[at]);
        }
    } else {
        for (std::size_t at = 0; at < group.attributes.size(); ++at) {
            if (Readable(component, group.attributes[at], row[at]) == status::kOk) {
                Append(call.memory, values, group.attributes[at].id, row[at]);
            }
        }
    }
    out->compId = component.id;
    out->groupId = group.id;
    out->className = NewString(call.memory, group.className);
    if (group.table()) {
        out->keyList = NewAttributeValues(call.memory, group.keys.size());
        for (DmiId key : group.keys) {
            const std::size_t at = AttributeIndex(group, key);
            if (at < row.size() && row[at].known()) Append(call.memory, out->keyList, key, row[at]);
        }
    }
    out->values = values;
    return status::kOk;
}

// One attribute a set addresses.
struct SetTarget {
    DmiId compId;
    DmiId groupId;
    KeyValues keys; // empty for a scalar group
    std::size_t attribute;
    Value value;
    std::string reservation;
};

DmiErrorStatus CheckSet(Database::Change &change, const Call &call, DmiSetMode mode, const DmiRowData &row,
                        const AttributeValueList &values, std::vector<SetTarget> *targets) {
    const Component *component = change.Find(row.compId);
    if (!component) return status::kComponentNotFound;
    auto groupFound = component->groups.find(row.groupId);
    if (groupFound == component->groups.end()) return status::kGroupNotFound;
    const Group &group = groupFound->second;
    AttributeValueList pairs;
    if (DmiErrorStatus read = ReadAttributeValues(row.keyList, &pairs); read != status::kOk) return read;
    KeyValues keys;
    if (DmiErrorStatus matched = MatchKeyList(group, pairs, &keys); matched != status::kOk) return matched;
    if (group.table() && FindRow(group, group.rows, keys) == kNoRow) return status::kRowNotFound;
    std::string rowIdentity = RowIdentity(keys);
    for (const auto &[id, value] : values) {
        std::size_t at = AttributeIndex(group, id);
        if (at == std::string::npos) return status::kAttributeNotFound;
        const Attribute &attribute = group.attributes[at];
        bool writable = attribute.access == MIF_READ_WRITE || attribute.access == MIF_WRITE_ONLY;
        bool key = std::find(group.keys.begin(), group.keys.end(), id) != group.keys.end();
        if (!writable || key || group.live) return status::kIllegalToSet;
        if (mode != DMI_RELEASE) {
            if (DmiErrorStatus checked = CheckValue(attribute, value); checked != status::kOk) return checked;
        }
        std::string reservation = ReservationKey(row.compId, row.groupId, rowIdentity, id);
        auto held = change.reservations().find(reservation);
        if (held != change.reservations().end() && held->second != call.session.id()) {
            return status::kIllegalToSet;
        }
        targets->push_back({row.compId, row.groupId, keys, at, value, std::move(reservation)});
    }
    return status::kOk;
}

// Checks every row first, so a set that fails changes nothing; the store keeps each
// component changed, and only a failing store can leave a set done in part.
DmiErrorStatus ApplySets(const Call &call, DmiSetMode mode, const std::vector<const DmiRowData *> &rows) {
    if (mode != DMI_SET && mode != DMI_RESERVE && mode != DMI_RELEASE) return status::kIllFormedCommand;
    std::vector<AttributeValueList> values(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i]) return status::kIllFormedCommand;
        if (DmiErrorStatus read = ReadAttributeValues(rows[i]->values, &values[i]); read != status::kOk) return read;
    }
    return call.database.Write([&](Database::Change &change) {
        std::vector<SetTarget> targets;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            DmiErrorStatus checked = CheckSet(change, call, mode, *rows[i], values[i], &targets);
            if (checked != status::kOk) return checked;
        }
        auto &reservations = change.reservations();
        if (mode == DMI_RESERVE) {
            for (const SetTarget &target : targets) reservations[target.reservation] = call.session.id();
            return status::kOk;
        }
        for (const SetTarget &target : targets) {
            auto held = reservations.find(target.reservation);
            if (held != reservations.end() && held->second == call.session.id()) reservations.erase(held);
        }
        if (mode == DMI_RELEASE) return status::kOk;
        std::map<DmiId, Component> changed;
        std::vector<std::pair<DmiId, std::pair<DmiId, KeyValues>>> touchedRows;
        for (const SetTarget &target : targets) {
            auto [at, fresh] = changed.try_emplace(target.compId);
            if (fresh) at->second = *change.Find(target.compId);
            Group &group = at->second.groups.at(target.groupId);
            std::size_t row = group.table() ? FindRow(group, group.rows, target.keys) : 0;
            group.rows[row][target.attribute] = target.value;
            if (group.table()) touchedRows.push_back({target.compId, {target.groupId, target.keys}});
        }
        std::vector<RowSnapshot> snapshots;
        std::set<std::tuple<DmiId, DmiId, std::string>> seen;
        for (const auto &[compId, where] : touchedRows) {
            if (!seen.emplace(compId, where.first, RowIdentity(where.second)).second) continue;
            const Group &group = changed.at(compId).groups.at(where.first);
            snapshots.push_back(SnapshotOf(compId, group, group.rows[FindRow(group, group.rows, where.second)]));
        }
        for (auto &[compId, component] : changed) {
            if (DmiErrorStatus committed = change.Commit(std::move(component)); committed != status::kOk) return committed;
        }
        for (RowSnapshot &snapshot : snapshots) {
            change.Tell([snapshot = std::move(snapshot)](DatabaseObserver &observer) { observer.RowChanged(snapshot); });
        }
        return status::kOk;
    });
}

} // namespace

DmiErrorStatus GetAttribute(const Call &call, DmiId compId, DmiId groupId, DmiId attribId,
                            const DmiAttributeValues *keyList, DmiDataUnion **value) noexcept {
    if (!value) return status::kIllFormedCommand;
    *value = nullptr;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            Located located;
            if (DmiErrorStatus found = Locate(all, compId, groupId, &located); found != status::kOk) return found;
            const Group &group = *located.group;
            std::size_t at = AttributeIndex(group, attribId);
            if (at == std::string::npos) return status::kAttributeNotFound;
            GroupRows view(group);
            bool keyed = keyList && keyList->size > 0;
            std::size_t row = kNoRow;
            DmiErrorStatus selected =
                SelectRow(group, view.rows(), keyed ? DMI_UNIQUE : DMI_FIRST, keyList, &row);
            if (selected != status::kOk) return selected;
            const Value &held = view.rows()[row][at];
            DmiErrorStatus readable = Readable(*located.component, group.attributes[at], held);
            if (readable != status::kOk) return readable;
            auto *out = NewRecords<DmiDataUnion>(call.memory);
            WriteValue(call.memory, held, out);
            *value = out;
            return status::kOk;
        });
    });
}

DmiErrorStatus GetMultiple(const Call &call, const DmiMultiRowRequest *request, DmiMultiRowData **rowData) noexcept {
    if (!rowData) return status::kIllFormedCommand;
    *rowData = nullptr;
    if (!request || (request->size > 0 && !request->list)) return status::kIllFormedCommand;
    return Guarded([&] {
        return call.database.Read([&](const auto &all) {
            auto *reply = NewRecords<DmiMultiRowData>(call.memory);
            reply->size = request->size;
            reply->list = NewRecords<DmiRowData>(call.memory, request->size);
            std::map<const Group *, RowsRead> groups;
            for (DmiUnsigned i = 0; i < request->size; ++i) {
                const DmiRowRequest &element = request->list[i];
                Located located;
                DmiErrorStatus found = Locate(all, element.compId, element.groupId, &located);
                if (found != status::kOk) return found;
                RowsRead &rows = groups.try_emplace(located.group, *located.group).first->second;
                DmiErrorStatus read = ReadRow(call, *located.component, *located.group, rows, element, &reply->list[i]);
                if (read != status::kOk) return read;
            }
            *rowData = reply;
            return status::kOk;
        });
    });
}

DmiErrorStatus SetAttribute(const Call &call, DmiId compId, DmiId groupId, DmiId attribId,
                            const DmiAttributeValues *keyList, DmiSetMode setMode,
                            const DmiDataUnion *value) noexcept {
    if (!value) return status::kIllFormedCommand;
    return Guarded([&] {
        DmiAttributeData data{attribId, *value};
        DmiAttributeValues values{1, &data};
        DmiRowData row{compId, groupId, nullptr, const_cast<DmiAttributeValues *>(keyList), &values};
        return ApplySets(call, setMode, {&row});
    });
}

DmiErrorStatus SetMultiple(const Call &call, DmiSetMode setMode, const DmiMultiRowData *rowData) noexcept {
    if (!rowData || (rowData->size > 0 && !rowData->list)) return status::kIllFormedCommand;
    return Guarded([&] {
        std::vector<const DmiRowData *> rows;
        for (DmiUnsigned i = 0; i < rowData->size; ++i) rows.push_back(&rowData->list[i]);
        return ApplySets(call, setMode, rows);
    });
}

DmiErrorStatus AddRow(const Call &call, const DmiRowData *rowData) noexcept {
    if (!rowData) return status::kIllFormedCommand;
    return Guarded([&] {
        AttributeValueList keyPairs;
        AttributeValueList valuePairs;
        if (DmiErrorStatus read = ReadAttributeValues(rowData->keyList, &keyPairs); read != status::kOk) return read;
        if (DmiErrorStatus read = ReadAttributeValues(rowData->values, &valuePairs); read != status::kOk) return read;
        return call.database.Write([&](Database::Change &change) {
            Located located;
            DmiErrorStatus found = Locate(change.components(), rowData->compId, rowData->groupId, &located);
            if (found != status::kOk) return found;
            const Group &group = *located.group;
            if (!group.table() || group.live) return status::kIllegalCommand;
            Row row;
            std::vector<bool> given(group.attributes.size(), false);
            for (const Attribute &attribute : group.attributes) row.push_back(attribute.initial);
            for (const AttributeValueList *list : {&keyPairs, &valuePairs}) {
                for (const auto &[id, value] : *list) {
                    std::size_t at = AttributeIndex(group, id);
                    if (at == std::string::npos) return status::kAttributeNotFound;
                    if (given[at] && !(row[at] == value)) return status::kIllFormedCommand;
                    if (DmiErrorStatus checked = CheckValue(group.attributes[at], value); checked != status::kOk) {
                        return checked;
                    }
                    row[at] = value;
                    given[at] = true;
                }
            }
            for (DmiId key : group.keys) {
                if (!given[AttributeIndex(group, key)]) return status::kIllegalKeys;
            }
            if (FindRow(group, group.rows, KeysOf(group, row)) != kNoRow) return status::kIllegalKeys;
            const Limits &limits = change.limits();
            bool own = rowData->compId == kProviderComponentId;
            if (group.rows.size() >= (own ? limits.subscriptionRows : limits.rowsPerTable)) return status::kOutOfMemory;
            RowSnapshot snapshot = SnapshotOf(rowData->compId, group, row);
            Component next = *located.component;
            InsertRow(next.groups.at(group.id), std::move(row));
            if (DmiErrorStatus committed = change.Commit(std::move(next)); committed != status::kOk) return committed;
            change.Tell([snapshot](DatabaseObserver &observer) { observer.RowAdded(snapshot); });
            return status::kOk;
        });
    });
}

DmiErrorStatus DeleteRow(const Call &call, const DmiRowData *rowData) noexcept {
    if (!rowData) return status::kIllFormedCommand;
    return Guarded([&] {
        AttributeValueList pairs;
        if (DmiErrorStatus read = ReadAttributeValues(rowData->keyList, &pairs); read != status::kOk) return read;
        return call.database.Write([&](Database::Change &change) {
            Located located;
            DmiErrorStatus found = Locate(change.components(), rowData->compId, rowData->groupId, &located);
            if (found != status::kOk) return found;
            const Group &group = *located.group;
            if (!group.table() || group.live) return status::kIllegalCommand;
            KeyValues keys;
            if (DmiErrorStatus matched = MatchKeyList(group, pairs, &keys); matched != status::kOk) return matched;
            std::size_t index = FindRow(group, group.rows, keys);
            if (index == kNoRow) return status::kRowNotFound;
            RowSnapshot snapshot = SnapshotOf(rowData->compId, group, group.rows[index]);
            // `group` belongs to the component that Commit replaces.
            std::string prefix = std::to_string(rowData->compId) + '/' + std::to_string(group.id) + '/';
            Component next = *located.component;
            Group &target = next.groups.at(group.id);
            target.rows.erase(target.rows.begin() + static_cast<std::ptrdiff_t>(index));
            if (DmiErrorStatus committed = change.Commit(std::move(next)); committed != status::kOk) return committed;
            std::string suffix = '/' + RowIdentity(keys);
            std::erase_if(change.reservations(), [&](const auto &entry) {
                return entry.first.starts_with(prefix) && entry.first.ends_with(suffix);
            });
            change.Tell([snapshot](DatabaseObserver &observer) { observer.RowDeleted(snapshot); });
            return status::kOk;
        });
    });
}

} // namespace dmi::provider
