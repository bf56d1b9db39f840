#include "watch_subscription.h"

#include <algorithm>
#include <iostream>

#include "records.h"
#include "status_names.h"
#include "values.h"

namespace dmi::cli {
namespace {

constexpr DmiId kProviderComponent = 1;
constexpr DmiErrorStatus kRowNotFound = 0x010A;

// The table of component 1 whose class starts with `prefix`, as the provider describes it.
std::optional<SubscriptionTable> FindTable(DmiHandle handle, const std::string &prefix) {
    OutRecord<DmiGroupList> groups;
    cli::Check("DmiListGroups", DmiListGroups(handle, DMI_FIRST, 0, 0, 0, kProviderComponent, 0, groups.slot()));
    for (DmiUnsigned i = 0; groups && groups->list && i < groups->size; ++i) {
        const DmiGroupInfo &group = groups->list[i];
        // Matches the start of the class name, so whatever follows the last bar of the prefix is
        // accepted. The first such group wins.
        if (Text(group.className).rfind(prefix, 0) != 0) continue;
        SubscriptionTable table{group.id, Text(group.name), {}, AttributeTypes(handle, kProviderComponent, group.id)};
        for (DmiUnsigned k = 0; group.keyList && group.keyList->list && k < group.keyList->size; ++k)
            table.keys.push_back(group.keyList->list[k]);
        return table;
    }
    return std::nullopt;
}

// The "id=value" items of a row that make its key in `table`.
std::vector<std::string> KeyItems(const SubscriptionTable &table, const std::vector<std::string> &values) {
    std::vector<std::string> keys;
    // With keys 1 to 4, a row of items 1 to 7 yields its first four; with no keys named, all
    // seven. The order of the row is kept.
    for (const Assignment &a : ParseAssignments(values))
        if (table.keys.empty() || std::find(table.keys.begin(), table.keys.end(), a.id) != table.keys.end())
            keys.push_back(std::to_string(a.id) + "=" + a.text);
    return keys;
}

std::string Describe(const SubscriptionTable &table, const std::vector<std::string> &values) {
    std::string text = "the " + table.name + " row";
    for (const std::string &key : KeyItems(table, values)) text += " " + key;
    return text;
}

} // namespace

void WatchSubscription::Open() {
    std::lock_guard guard(lock_);
    session_ = std::make_unique<Session>(connection_);
    subscriptions_ = FindTable(session_->handle(), "DMTF|SP Indication Subscription|");
    filters_ = FindTable(session_->handle(), "DMTF|SPFilterInformation|");
    // The filter table may be absent, and the watch then goes without a filter row; the
    // subscription table may not.
    if (!subscriptions_) throw std::invalid_argument("the provider at " + NodeText(connection_) + " has no subscription table");
}

void WatchSubscription::Subscribe(std::vector<std::string> subscription, std::vector<std::string> filter) {
    std::lock_guard guard(lock_);
    // Rows point at the tables held in the optionals, which must stay set as long as the rows. The
    // subscription goes first: Check probes the front row, and RemoveRows works from the back.
    rows_ = {{&*subscriptions_, std::move(subscription)}};
    if (filters_) rows_.push_back({&*filters_, std::move(filter)});
    AddRows();
}

void WatchSubscription::AddRows() {
    std::size_t added = 0;
    try {
        for (; added < rows_.size(); ++added) {
            AttributeValues values;
            AddAssignments(values, rows_[added].values, rows_[added].table->types);
            // The row borrows from `values`, which lives until the end of this round. An add
            // passes values and no key list; the delete in RemoveRows does the opposite.
            DmiRowData row{kProviderComponent, rows_[added].table->groupId, nullptr, nullptr, values.get()};
            cli::Check("DmiAddRow", DmiAddRow(session_->handle(), &row));
        }
    } catch (...) {
        // A subscription without its filter receives no event: take back what was added.
        rows_.resize(added);
        RemoveRows();
        throw;
    }
}

DmiErrorStatus WatchSubscription::RowStatus(const Row &row) {
    AttributeValues keys;
    std::vector<std::string> items = KeyItems(*row.table, row.values);
    AddAssignments(keys, items, row.table->types);
    OutRecord<DmiDataUnion> value;
    // Reads the row's first key attribute by its key. The value is dropped: the status alone tells
    // whether the row exists. The row must have at least one key item.
    return DmiGetAttribute(session_->handle(), kProviderComponent, row.table->groupId,
                           ParseAssignments(items).front().id, keys.get(), value.slot());
}

void WatchSubscription::SayEnded(const std::string &why) {
    if (!ended_) {
        std::cerr << (subscribedAgain_ ? "dmi: warning: " : "dmi: error: ") << why
                  << (subscribedAgain_ ? "; subscribing again" : "; nothing more can arrive") << std::endl;
    }
    ended_ = true;
}

void WatchSubscription::SayEndedByProvider() {
    SayEnded(NodeText(connection_) + " ended the subscription, as it does when its deliveries fail (its log says why)");
}

bool WatchSubscription::Register() {
    try {
        session_ = std::make_unique<Session>(connection_);
    } catch (const DmiFailure &e) {
        // One warning per outage, though each check tries again; success clears the flag. The
        // status is kept for RemoveRows to report if no registration can be made.
        if (!lostNoted_)
            std::cerr << "dmi: warning: cannot register with " << NodeText(connection_) << " again (" << e.what()
                      << "); trying on" << std::endl;
        lostNoted_ = true;
        lastFailure_ = e.status();
        return false;
    }
    lostNoted_ = false;
    std::lock_guard names(namesLock_);
    // The provider may describe its groups differently after a restart, so names read through the
    // old registration are dropped.
    names_.clear();
    std::cerr << "dmi: registered again with " << NodeText(connection_) << std::endl;
    return true;
}

WatchSubscription::State WatchSubscription::Check() {
    std::lock_guard guard(lock_);
    // Once ended, or with no rows added, there is nothing to hold and the provider is not asked.
    if (ended_ || rows_.empty()) return State::kEnded;
    if (session_) {
        DmiErrorStatus status = RowStatus(rows_.front());
        // A missing row under a working registration means that the provider removed it, so it is
        // not added again. Other failures are taken as a lost registration and lead to a new one
        // below.
        if (status == kRowNotFound) {
            SayEndedByProvider();
            return State::kEnded;
        }
        if (Succeeded(status)) return State::kHeld;
        std::cerr << "dmi: warning: lost the registration with " << NodeText(connection_) << " ("
                  << DescribeStatus(status) << "); registering again" << std::endl;
        session_->Abandon();
        session_.reset();
    }
    if (!Register()) return State::kRegistrationLost;
    DmiErrorStatus status = RowStatus(rows_.front());
    // Here the same status means something else: the registration is new, so the row went with the
    // old one and is added again.
    if (status == kRowNotFound) {
        std::cerr << "dmi: warning: " << NodeText(connection_) << " had lost the subscription; subscribing again" << std::endl;
        try {
            AddRows();
        } catch (const DmiFailure &e) {
            SayEnded(std::string("cannot subscribe again: ") + e.what());
            return State::kEnded;
        }
    } else if (!Succeeded(status)) {
        // The new registration failed as well. It is dropped, so the next check starts by
        // registering.
        session_->Abandon();
        session_.reset();
        return State::kRegistrationLost;
    }
    return State::kHeld;
}

DmiErrorStatus WatchSubscription::Unsubscribe() {
    std::lock_guard guard(lock_);
    // A registration gone stale since the last check (the provider restarted meanwhile) is
    // made again, so that the rows are still removed.
    if (session_ && !rows_.empty()) {
        DmiErrorStatus status = RowStatus(rows_.front());
        if (!Succeeded(status) && status != kRowNotFound) {
            session_->Abandon();
            session_.reset();
        }
    }
    return RemoveRows();
}

DmiErrorStatus WatchSubscription::RemoveRows() {
    // Rows may still be at the provider though the session is gone, so one more registration is
    // tried before each row is reported as left.
    if (!session_ && !Register()) {
        for (const Row &row : rows_)
            std::cerr << "dmi: warning: cannot remove " << Describe(*row.table, row.values) << " from "
                      << NodeText(connection_) << ": no registration (" << DescribeStatus(lastFailure_) << ")" << std::endl;
        return rows_.empty() ? 0 : lastFailure_;
    }
    DmiErrorStatus failed = 0;
    bool subscriptionGone = false;
    // Filters first, as the provider removes them.
    for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
        AttributeValues keys;
        AddAssignments(keys, KeyItems(*row->table, row->values), row->table->types);
        DmiRowData data{kProviderComponent, row->table->groupId, nullptr, keys.get(), nullptr};
        DmiErrorStatus status = DmiDeleteRow(session_->handle(), &data);
        // A row already gone is no failure, but a missing subscription row marks the watch as
        // ended. Other failures are reported and the loop goes on, so one bad row does not keep
        // the next from being removed; the first status is returned.
        if (status == kRowNotFound) {
            subscriptionGone = subscriptionGone || row->table == &*subscriptions_;
        } else if (!Succeeded(status)) {
            std::cerr << "dmi: warning: cannot remove " << Describe(*row->table, row->values) << " from "
                      << NodeText(connection_) << ": " << DescribeStatus(status) << std::endl;
            if (!failed) failed = status;
        }
    }
    if (subscriptionGone) SayEndedByProvider();
    return failed;
}

std::map<DmiId, std::string> WatchSubscription::AttributeNamesOf(DmiId compId, DmiId groupId) {
    if (groupId == 0) return {};
    {
        std::lock_guard names(namesLock_);
        if (auto known = names_.find({compId, groupId}); known != names_.end()) return known->second;
    }
    // A callback does not wait for a check or a new registration, whose calls can take seconds
    // (the provider may then time the delivery out): its line goes without names instead.
    std::unique_lock session(lock_, std::try_to_lock);
    if (!session || !session_) return {};
    // The names lock is not held during this call, so other callbacks can still read names already
    // cached. An empty answer is cached too, and the group is not asked about again until a new
    // registration.
    std::map<DmiId, std::string> found = AttributeNames(session_->handle(), compId, groupId);
    std::lock_guard names(namesLock_);
    names_[{compId, groupId}] = found;
    return found;
}

} // namespace dmi::cli
