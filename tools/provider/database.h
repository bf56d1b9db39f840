// The DMI database: every component, under one reader/writer lock. Reads run side by side;
// a change runs alone, is kept by the store (when there is one) before it takes effect,
// and is told to the observers once the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "provider/limits.h"
#include "provider/model.h"
#include "provider/observer.h"
#include "provider/read_mostly_mutex.h"
#include "provider/store.h"

namespace dmi::provider {

inline constexpr DmiId kProviderComponentId = 1;
// Components added from MIF get ids from here up; those below belong to built-in ones.
inline constexpr DmiId kFirstAddedComponentId = 32;

class Database {
public:
    // `fileDirectory`: the folder that file data of the *_NAME types may name files in;
    // empty: those types are refused.
    Database(Limits limits, std::unique_ptr<Store> store, std::filesystem::path fileDirectory);

    const Limits &limits() const { return limits_; }
    const std::filesystem::path &fileDirectory() const { return fileDirectory_; }
    Store *store() const { return store_.get(); }

    void AddObserver(std::shared_ptr<DatabaseObserver> observer);
    void RemoveObserver(const DatabaseObserver *observer);

    template <typename F>
    decltype(auto) Read(F &&read) const {
        std::shared_lock lock(mutex_);
        return read(std::as_const(components_));
    }

    class Change;
    template <typename F>
    DmiErrorStatus Write(F &&write);

    // Drops every reservation that session holds; for when its registration ends.
    void DropReservations(std::uint64_t sessionId);

private:
    using Event = std::function<void(DatabaseObserver &)>;
    void Notify(const std::vector<Event> &events);

    Limits limits_;
    std::unique_ptr<Store> store_;
    std::filesystem::path fileDirectory_;
    // Every call reads under it; a read never runs inside another.
    mutable ReadMostlyMutex mutex_;
    std::map<DmiId, Component> components_;
    // Attribute address (ReservationKey) to the session that holds it.
    std::map<std::string, std::uint64_t> reservations_;
    std::mutex observersMutex_;
    std::vector<std::shared_ptr<DatabaseObserver>> observers_;
};

class Database::Change {
public:
    Change(Database &database, std::vector<Event> &events) : database_(database), events_(events) {}

    const std::map<DmiId, Component> &components() const { return database_.components_; }
    const Component *Find(DmiId id) const;
    // Zero when every id is taken.
    DmiId FreeComponentId() const;
    const Limits &limits() const { return database_.limits_; }

    // Makes `next` the component of its id once the store has kept it; on kFileError the
    // database is as it was.
    DmiErrorStatus Commit(Component next);
    DmiErrorStatus Remove(DmiId id);
    DmiErrorStatus SaveLanguage(DmiId compId, const std::string &language, const std::string &mif);
    DmiErrorStatus RemoveLanguage(DmiId compId, const std::string &language);
    // Without the store: for what is built at start or read back from the store.
    void Install(Component component);

    template <typename F>
    void Tell(F &&event) {
        events_.emplace_back(std::forward<F>(event));
    }

    std::map<std::string, std::uint64_t> &reservations() { return database_.reservations_; }

private:
    Database &database_;
    std::vector<Event> &events_;
};

template <typename F>
DmiErrorStatus Database::Write(F &&write) {
    std::vector<Event> events;
    DmiErrorStatus result;
    {
        std::unique_lock lock(mutex_);
        Change change(*this, events);
        result = write(change);
    }
    Notify(events);
    return result;
}

std::string ReservationKey(DmiId compId, DmiId groupId, const std::string &rowIdentity, DmiId attribId);

ComponentSummary SummaryOf(const Component &component);
GroupSummary SummaryOf(const Group &group);
RowSnapshot SnapshotOf(DmiId compId, const Group &group, const Row &row);

} // namespace dmi::provider
