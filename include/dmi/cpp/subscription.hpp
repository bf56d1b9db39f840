// dmi::Subscription: this station's rows in the provider's subscription and filter tables,
// kept while it lives and removed when it ends.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dmi/cpp/listener.hpp"
#include "dmi/cpp/session.hpp"
#include "dmi/cpp/station_address.hpp"

namespace dmi {

/// What a subscription asks the provider for.
struct SubscriptionOptions {
    std::string transport;         ///< the listener's transport; empty: the session's
    long lifetime = 3600;          ///< seconds until the provider ends the subscription
    DmiInteger id = 0;             ///< this subscriber's id among the station's (0: the process id)
    DmiInteger failureThreshold = 3; ///< failed deliveries in a row after which the provider gives up
    bool filter = true;            ///< also add a filter row, so that events are delivered
    DmiId filterComponent = 0;     ///< events of this component only (0: all)
    std::string filterClass;       ///< events of groups of this class only (empty: all)
    DmiInteger severities = 63;    ///< the event severities wanted, a mask
};

/// A subscription with the provider of a session for the listener of this process: a row of
/// the subscription table of component 1 and, when the provider has one, a row of its filter
/// table, both with the address the provider reaches the listener at. The constructor adds
/// them (both or neither), the destructor removes what is left, filter first. The session and
/// the listener must outlive it, and the session must stay where it is; it is neither copied
/// nor moved. Check and Unsubscribe may register the session again (Session::Renew): make no
/// other call on the session while they run.
class Subscription {
public:
    /// What Check found.
    enum class State {
        kHeld,             ///< the provider holds the subscription
        kRegistrationLost, ///< the provider cannot be reached or registered with now; try later
        kEnded,            ///< the provider gave the subscription up; nothing more arrives
    };

    /// Reads the provider's tables and adds the rows; throws dmi::Error when a call fails
    /// (DMIERR_GROUP_NOT_FOUND when the provider has no subscription table), and
    /// std::invalid_argument when the provider cannot reach the listener on that transport.
    Subscription(Session &session, const Listener &listener, SubscriptionOptions options = {})
        : session_(session), options_(std::move(options)) {
        if (options_.transport.empty()) options_.transport = session_.transport();
        if (options_.id == 0) options_.id = static_cast<DmiInteger>(::getpid());
        address_ = detail::StationAddress(session_.address(), session_.transport(), options_.transport,
                                          listener.Address(options_.transport));
        const long warning = options_.lifetime > 60 ? options_.lifetime - 60 : options_.lifetime / 2;
        warning_ = DateFromNow(warning);
        expiry_ = DateFromNow(options_.lifetime);
        Plan();
        std::lock_guard guard(lock_);
        AddRows();
    }
    /// Removes the rows still there; a failure to is not told (call Unsubscribe to know).
    ~Subscription() {
        try {
            Unsubscribe();
        } catch (...) {
        }
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

    /// The address the rows give the provider to deliver to.
    const std::string &address() const { return address_; }
    /// The group of the provider's subscription table.
    DmiId subscriptionGroup() const { return rows_.front().table.groupId; }
    /// The group of its filter table; 0 when no filter row was added.
    DmiId filterGroup() const { return rows_.size() > 1 ? rows_[1].table.groupId : 0; }
    /// True once the subscription was found gone for good.
    bool ended() const { return ended_; }

    /// Whether the provider still holds the subscription. When the registration is gone (the
    /// provider restarted) the session registers again, and the rows are added again if the
    /// provider lost them; rows gone while the registration holds were removed by the
    /// provider, which gives a subscription up when its deliveries fail.
    State Check() {
        std::lock_guard guard(lock_);
        if (ended_ || !rows_.front().held) return State::kEnded;
        if (session_.handle()) {
            DmiErrorStatus status = RowStatus(rows_.front());
            if (status == DMIERR_ROW_NOT_FOUND) return Ended();
            if (DmiSucceeded(status)) return State::kHeld;
        }
        if (!Renew()) return State::kRegistrationLost;
        DmiErrorStatus status = RowStatus(rows_.front());
        if (status == DMIERR_ROW_NOT_FOUND) {
            // A provider that restarted without a store lost every row of it.
            for (PlannedRow &row : rows_) row.held = false;
            try {
                AddRows();
            } catch (const Error &) {
                return Ended();
            }
        } else if (!DmiSucceeded(status)) {
            return State::kRegistrationLost;
        }
        return State::kHeld;
    }

    /// Removes the rows still there, filter first, registering again if the registration went
    /// stale. The status of the first row that could not be removed, 0 when none; a row the
    /// provider no longer has counts as removed.
    DmiErrorStatus Unsubscribe() {
        std::lock_guard guard(lock_);
        if (std::none_of(rows_.begin(), rows_.end(), [](const PlannedRow &r) { return r.held; })) return 0;
        if (session_.handle() && rows_.front().held) {
            DmiErrorStatus status = RowStatus(rows_.front());
            if (!DmiSucceeded(status) && status != DMIERR_ROW_NOT_FOUND && !Renew()) return lastFailure_;
        } else if (!session_.handle() && !Renew()) {
            return lastFailure_;
        }
        return RemoveRows();
    }

private:
    struct Table {
        DmiId groupId = 0;
        std::vector<DmiId> keys; // empty: the whole row is the key
    };
    struct PlannedRow {
        Table table;
        std::vector<Datum> values;
        bool held = false;
    };

    static constexpr DmiId kProviderComponent = 1;

    std::optional<Table> FindTable(std::string_view prefix) const {
        for (Group g : session_.ListGroups(kProviderComponent))
            if (g.className().starts_with(prefix)) return Table{g.id(), {g.keys().begin(), g.keys().end()}};
        return std::nullopt;
    }

    void Plan() {
        std::optional<Table> subscriptions = FindTable("DMTF|SP Indication Subscription|");
        if (!subscriptions) throw Error("DmiListGroups (no subscription table at the provider)", DMIERR_GROUP_NOT_FOUND);
        std::vector<Datum> keys{{1, std::string_view("DCE")},
                                {2, std::string_view(options_.transport)},
                                {3, std::string_view(address_)},
                                {4, options_.id}};
        std::vector<Datum> row = keys;
        row.insert(row.end(), {{5, Date{warning_}}, {6, Date{expiry_}}, {7, options_.failureThreshold}});
        rows_.push_back({*subscriptions, row});
        std::optional<Table> filters = options_.filter ? FindTable("DMTF|SPFilterInformation|") : std::nullopt;
        if (!filters) return;
        row = keys;
        row.insert(row.end(), {{5, static_cast<DmiInteger>(options_.filterComponent)},
                               {6, std::string_view(options_.filterClass)},
                               {7, options_.severities}});
        rows_.push_back({*filters, row});
    }

    static std::vector<Datum> KeysOf(const PlannedRow &row) {
        std::vector<Datum> keys;
        const std::vector<DmiId> &ids = row.table.keys;
        for (const Datum &d : row.values)
            if (ids.empty() || std::find(ids.begin(), ids.end(), d.id) != ids.end()) keys.push_back(d);
        return keys;
    }

    // A subscription without its filter receives no event: what was added is taken back.
    void AddRows() {
        try {
            for (PlannedRow &row : rows_) {
                if (!row.held) session_.AddRow({kProviderComponent, row.table.groupId, {}, row.values});
                row.held = true;
            }
        } catch (const Error &) {
            RemoveRows();
            throw;
        }
    }

    DmiErrorStatus RemoveRows() {
        DmiErrorStatus failed = 0;
        for (auto row = rows_.rbegin(); row != rows_.rend(); ++row) {
            if (!row->held) continue;
            detail::Values keys(KeysOf(*row));
            DmiRowData data{kProviderComponent, row->table.groupId, nullptr, keys.get(), nullptr};
            DmiErrorStatus status = DmiDeleteRow(session_.handle(), &data);
            if (DmiSucceeded(status) || status == DMIERR_ROW_NOT_FOUND) {
                if (status == DMIERR_ROW_NOT_FOUND && row == rows_.rend() - 1) ended_ = true;
                row->held = false;
            } else if (!failed) {
                failed = status;
            }
        }
        return failed;
    }

    DmiErrorStatus RowStatus(const PlannedRow &row) const {
        std::vector<Datum> keys = KeysOf(row);
        detail::Values keyList(keys);
        detail::Reply<DmiDataUnion> value;
        DmiErrorStatus status = DmiGetAttribute(session_.handle(), kProviderComponent, row.table.groupId,
                                                keys.front().id, keyList.get(), value.slot());
        value.Take();
        return status;
    }

    bool Renew() {
        try {
            session_.Renew();
            return true;
        } catch (const Error &e) {
            lastFailure_ = e.status();
            return false;
        }
    }

    State Ended() {
        ended_ = true;
        return State::kEnded;
    }

    Session &session_;
    SubscriptionOptions options_;
    std::string address_, warning_, expiry_;
    std::vector<PlannedRow> rows_;
    std::mutex lock_;
    bool ended_ = false;
    DmiErrorStatus lastFailure_ = 0;
};

} // namespace dmi
