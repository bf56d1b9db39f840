/*
 * Keeps the components and the attribute reservations in memory, both under one lock, and mirrors
 * component changes into an optional store. The steps of a change go through a Change object,
 * which writes to the store first and touches the map only if that worked, so a failed save needs
 * no undoing. Observers have a separate mutex, so telling them does not hold up readers. The
 * functions at the end build reservation keys and the copies of data that can be used without the
 * lock.
 */
#include "provider/database.h"

#include <algorithm>

#include "provider/mif_writer.h"
#include "provider/rows.h"
#include "provider/status_codes.h"

namespace dmi::provider {

Database::Database(Limits limits, std::unique_ptr<Store> store, std::filesystem::path fileDirectory)
    : limits_(limits), store_(std::move(store)), fileDirectory_(std::move(fileDirectory)) {}

void Database::AddObserver(std::shared_ptr<DatabaseObserver> observer) {
    std::lock_guard lock(observersMutex_);
    observers_.push_back(std::move(observer));
}

void Database::RemoveObserver(const DatabaseObserver *observer) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [&](const auto &held) { return held.get() == observer; });
}

// Works on a copy of the list, so an observer may add or remove observers from within an event
// without a deadlock. The shared pointers keep a removed observer alive until the round ends, and
// it may still be told of events after RemoveObserver has returned. Events of one change go out in
// order, but two writers may notify at the same time.
void Database::Notify(const std::vector<Event> &events) {
    if (events.empty()) return;
    std::vector<std::shared_ptr<DatabaseObserver>> observers;
    {
        std::lock_guard lock(observersMutex_);
        observers = observers_;
    }
    for (const Event &event : events) {
        for (const auto &observer : observers) event(*observer);
    }
}

// Every registration that ends comes here, and few hold a reservation: the exclusive lock,
// which stops every call, is taken only for one that does. A flood of registrations pushed
// out past their peer's bound otherwise held all readers off for seconds.
void Database::DropReservations(std::uint64_t sessionId) {
    auto mine = [&](const auto &entry) { return entry.second == sessionId; };
    {
        std::shared_lock lock(mutex_);
        if (std::none_of(reservations_.begin(), reservations_.end(), mine)) return;
    }
    // The shared lock cannot be upgraded, so the map may change between the two locks; the erase
    // therefore looks at each entry again.
    std::unique_lock lock(mutex_);
    std::erase_if(reservations_, mine);
}

// The pointer leads into the map. It holds until the component is removed, and a Commit of the
// same id overwrites what it points to.
const Component *Database::Change::Find(DmiId id) const {
    auto found = database_.components_.find(id);
    return found == database_.components_.end() ? nullptr : &found->second;
}

// The map is sorted, so its last key is the highest id. With ids 1 and 40 the result is 41, with
// just 1 it is 32. Gaps are filled only once UINT32_MAX is in use; then the lowest free id from 32
// up is taken.
DmiId Database::Change::FreeComponentId() const {
    const auto &components = database_.components_;
    DmiId last = components.empty() ? 0 : components.rbegin()->first;
    if (last < kFirstAddedComponentId) return kFirstAddedComponentId;
    if (last < UINT32_MAX) return last + 1;
    for (DmiId id = kFirstAddedComponentId; id < UINT32_MAX; ++id) {
        if (!components.count(id)) return id;
    }
    return 0;
}

DmiErrorStatus Database::Change::Commit(Component next) {
    if (Store *store = database_.store_.get()) {
        StoredComponent stored;
        stored.id = next.id;
        stored.sourceFile = next.sourceFile;
        // For a built-in component just its groups are stored, marked by the kind; others are
        // stored as a complete MIF.
        if (next.builtIn()) {
            stored.kind = StoredComponent::Kind::kBuiltInGroups;
            stored.mif = WriteStoredGroupsMif(next);
        } else {
            stored.mif = WriteComponentMif(next);
        }
        if (!store->SaveComponent(stored)) return status::kFileError;
    }
    DmiId id = next.id;
    database_.components_.insert_or_assign(id, std::move(next));
    return status::kOk;
}

DmiErrorStatus Database::Change::Remove(DmiId id) {
    // Without a store there is nothing that can fail, and the component is simply erased.
    if (Store *store = database_.store_.get(); store && !store->DeleteComponent(id)) return status::kFileError;
    database_.components_.erase(id);
    // The slash keeps ids apart: "3/" matches the reservations of component 3 but not those of 32,
    // whose keys begin with "32/".
    std::string prefix = std::to_string(id) + '/';
    std::erase_if(database_.reservations_, [&](const auto &entry) { return entry.first.starts_with(prefix); });
    return status::kOk;
}

// Language texts go to the store alone and leave the component map untouched. Without a store
// nothing is kept, and the result is still kOk.
DmiErrorStatus Database::Change::SaveLanguage(DmiId compId, const std::string &language, const std::string &mif) {
    Store *store = database_.store_.get();
    return !store || store->SaveLanguage({compId, language, mif}) ? status::kOk : status::kFileError;
}

DmiErrorStatus Database::Change::RemoveLanguage(DmiId compId, const std::string &language) {
    Store *store = database_.store_.get();
    return !store || store->DeleteLanguage(compId, language) ? status::kOk : status::kFileError;
}

void Database::Change::Install(Component component) {
    DmiId id = component.id;
    database_.components_.insert_or_assign(id, std::move(component));
}

std::string ReservationKey(DmiId compId, DmiId groupId, const std::string &rowIdentity, DmiId attribId) {
    // The row identity comes last because it is free text: the numbers before it hold no slash, so
    // the key stays unambiguous whatever the row contains. Component 40, group 5, attribute 2
    // gives "40/5/2/" followed by the row.
    return std::to_string(compId) + '/' + std::to_string(groupId) + '/' + std::to_string(attribId) + '/' + rowIdentity;
}

ComponentSummary SummaryOf(const Component &component) {
    return {component.id, component.name, component.pragma, component.description};
}

GroupSummary SummaryOf(const Group &group) {
    return {group.id, group.name, group.className, group.pragma, group.description, group.keys};
}

// Cells are matched to attributes by position. Unknown values are left out, so the snapshot may
// hold fewer keys than the group defines, and the bounds checks let a row be shorter than the
// attribute list.
RowSnapshot SnapshotOf(DmiId compId, const Group &group, const Row &row) {
    RowSnapshot snapshot;
    snapshot.compId = compId;
    snapshot.groupId = group.id;
    snapshot.className = group.className;
    for (DmiId key : group.keys) {
        std::size_t index = AttributeIndex(group, key);
        if (index < row.size() && row[index].known()) snapshot.keys.emplace_back(key, row[index]);
    }
    for (std::size_t i = 0; i < group.attributes.size() && i < row.size(); ++i) {
        if (row[i].known()) snapshot.values.emplace_back(group.attributes[i].id, row[i]);
    }
    return snapshot;
}

} // namespace dmi::provider
