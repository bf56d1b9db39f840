// dmi::Subscription: this station's rows in the provider's subscription and filter tables,
// kept while it lives and removed when it ends.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
/// other call on the session while they run. What Check and Unsubscribe met on the way (a
/// registration made again, rows added again, a row that could not be removed, the provider
/// ending the subscription) goes to the notes set with OnNote.
class Subscription {
public:
    /// What Check found.
    enum class State {
        kHeld,             ///< the provider holds the subscription
        kRegistrationLost, ///< the provider cannot be reached or registered with now; try later
        kEnded,            ///< the provider gave the subscription up; nothing more arrives
    };
    /// What a note tells.
    enum class Note {
        kInfo,    ///< a step that went well: the session registered again
        kWarning, ///< a failure dealt with, or a row that could not be removed (named by table and keys)
        kEnded,   ///< why the subscription ended: told once, when it is found gone for good
    };
    /// Receives each note with its text, which names the provider; called with the
    /// subscription's lock held, from the thread that called Check or Unsubscribe.
    using Notes = std::function<void(Note, std::string_view)>;

    /// Reads the provider's tables and adds the rows; throws dmi::Error when a call fails
    /// (DMIERR_GROUP_NOT_FOUND when the provider has no subscription table), and
    /// std::invalid_argument when the provider cannot reach the listener on that transport.
    Subscription(Session &session, const Listener &, SubscriptionOptions options = {})
        : Subscription(session, std::move(options)) {}
    /// As the other constructor, for a listener this process started through the C interface
    /// (DmiStartDeliverIndications) rather than with a dmi::Listener.
    explicit Subscription(Session &session, SubscriptionOptions options = {})
        : session_(session), options_(std::move(options)) {
        if (options_.transport.empty()) options_.transport = session_.transport();
        if (options_.id == 0) options_.id = static_cast<DmiInteger>(::getpid());
        address_ = detail::StationAddress(session_.address(), session_.transport(), options_.transport,
                                          Listener::Address(options_.transport));
        warning_ = DateFromNow(WarningAfter(options_.lifetime));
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
    /// True once the subscription was found gone for good: removed by the provider, or lost
    /// in a restart and refused when added again.
    bool ended() const { return ended_; }

    /// Sends the notes of the calls that follow to `notes` (empty: to nowhere).
    void OnNote(Notes notes) {
        std::lock_guard guard(lock_);
        notes_ = std::move(notes);
    }

    /// The rows this subscription added and has not removed, each as its table's name and its
    /// keys ("the SP Indication Subscription row 1=DCE 2=ncacn_ip_tcp ..."): after
    /// Unsubscribe, the ones it could not remove.
    std::vector<std::string> Left() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> left;
        for (const PlannedRow &row : rows_)
            if (row.held) left.push_back(Describe(row));
        return left;
    }

    /// The names of the attributes of a group by id, as the provider lists them, read once a
    /// group and registration. It does not wait for a Check or Unsubscribe in progress, whose
    /// calls can take seconds (a handler that waited could see its delivery timed out): it
    /// then returns none, as it does for group 0 and a group the provider does not describe.
    std::map<DmiId, std::string> AttributeNamesOf(DmiId compId, DmiId groupId) const {
        if (groupId == 0) return {};
        {
            std::lock_guard names(namesLock_);
            if (auto known = names_.find({compId, groupId}); known != names_.end()) return known->second;
        }
        std::unique_lock session(lock_, std::try_to_lock);
        if (!session || !session_.handle()) return {};
        std::map<DmiId, std::string> found;
        try {
            for (Attribute a : session_.ListAttributes(compId, groupId)) found[a.id()] = std::string(a.name());
        } catch (const Error &) {
        }
        std::lock_guard names(namesLock_);
        names_[{compId, groupId}] = found;
        return found;
    }

    /// Whether the provider still holds the subscription. When the registration is gone (the
    /// provider restarted) the session registers again, and the rows are added again if the
    /// provider lost them; rows gone while the registration holds were removed by the
    /// provider, which gives a subscription up when its deliveries fail.
    State Check() {
        std::lock_guard guard(lock_);
        if (ended_ || !rows_.front().held) return State::kEnded;
        if (session_.handle()) {
            DmiErrorStatus status = RowStatus(rows_.front());
            if (status == DMIERR_ROW_NOT_FOUND) return EndedByProvider();
            if (DmiSucceeded(status)) return State::kHeld;
            Tell(Note::kWarning,
                 "lost the registration with " + Provider() + " (" + StatusText(status) + "); registering again");
        }
        if (!Renew()) return State::kRegistrationLost;
        DmiErrorStatus status = RowStatus(rows_.front());
        if (status == DMIERR_ROW_NOT_FOUND) {
            // A provider that restarted without a store lost every row of it.
            Tell(Note::kWarning, Provider() + " had lost the subscription; subscribing again");
            for (PlannedRow &row : rows_) row.held = false;
            try {
                AddRows();
            } catch (const Error &e) {
                return End(std::string("cannot subscribe again: ") + e.what());
            }
        } else if (!DmiSucceeded(status)) {
            return State::kRegistrationLost;
        }
        return State::kHeld;
    }

    /// Moves the subscription's expiry `lifetime` seconds (of the options) from now, and its
    /// warning with it, by writing the two dates into its row: the provider delivers on
    /// throughout, as it would not while the rows were removed and added again. Throws
    /// dmi::Error when the provider refuses (DMIERR_ROW_NOT_FOUND once it ended the
    /// subscription).
    void Extend() {
        std::lock_guard guard(lock_);
        const std::string warning = DateFromNow(WarningAfter(options_.lifetime));
        const std::string expiry = DateFromNow(options_.lifetime);
        PlannedRow &row = rows_.front();
        session_.SetMultiple({{kProviderComponent, row.table.groupId, KeysOf(row), {{5, Date{warning}}, {6, Date{expiry}}}}});
        warning_ = warning;
        expiry_ = expiry;
        for (Datum &d : row.values) {
            if (d.id == 5) d.value = Date{warning_};
            if (d.id == 6) d.value = Date{expiry_};
        }
    }

    /// Removes the rows still there, filter first, registering again if the registration went
    /// stale. The status of the first row that could not be removed, 0 when none; a row the
    /// provider no longer has counts as removed (a subscription row gone ends the
    /// subscription). Each row left is told as a warning, and Left() lists them.
    DmiErrorStatus Unsubscribe() {
        std::lock_guard guard(lock_);
        if (std::none_of(rows_.begin(), rows_.end(), [](const PlannedRow &r) { return r.held; })) return 0;
        bool registered = session_.handle() != nullptr;
        if (registered && rows_.front().held) {
            DmiErrorStatus status = RowStatus(rows_.front());
            if (!DmiSucceeded(status) && status != DMIERR_ROW_NOT_FOUND) registered = Renew();
        } else if (!registered) {
            registered = Renew();
        }
        if (registered) return RemoveRows();
        for (const PlannedRow &row : rows_)
            if (row.held)
                Tell(Note::kWarning, "cannot remove " + Describe(row) + " from " + Provider() + ": no registration (" +
                                         StatusText(lastFailure_) + ")");
        return lastFailure_;
    }

private:
    struct Table {
        DmiId groupId = 0;
        std::string name;
        std::vector<DmiId> keys; // empty: the whole row is the key
    };
    struct PlannedRow {
        Table table;
        std::vector<Datum> values;
        bool held = false;
    };

    static constexpr DmiId kProviderComponent = 1;

    // The provider warns a minute before the expiry, or half-way through a shorter lifetime.
    static long WarningAfter(long lifetime) { return lifetime > 60 ? lifetime - 60 : lifetime / 2; }

    std::optional<Table> FindTable(std::string_view prefix) const {
        for (Group g : session_.ListGroups(kProviderComponent))
            if (g.className().starts_with(prefix))
                return Table{g.id(), std::string(g.name()), {g.keys().begin(), g.keys().end()}};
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
                if (status == DMIERR_ROW_NOT_FOUND && row == rows_.rend() - 1) EndedByProvider();
                row->held = false;
                continue;
            }
            Tell(Note::kWarning, "cannot remove " + Describe(*row) + " from " + Provider() + ": " + StatusText(status));
            if (!failed) failed = status;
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

    // A failure to register is told once until a registration succeeds again.
    bool Renew() {
        try {
            session_.Renew();
        } catch (const Error &e) {
            if (!lostNoted_) Tell(Note::kWarning, "cannot register with " + Provider() + " again (" + e.what() + "); trying on");
            lostNoted_ = true;
            lastFailure_ = e.status();
            return false;
        }
        lostNoted_ = false;
        {
            std::lock_guard names(namesLock_);
            names_.clear();
        }
        Tell(Note::kInfo, "registered again with " + Provider());
        return true;
    }

    State End(const std::string &why) {
        if (!ended_) Tell(Note::kEnded, why);
        ended_ = true;
        return State::kEnded;
    }
    State EndedByProvider() {
        return End(Provider() + " ended the subscription, as it does when its deliveries fail (its log says why)");
    }

    void Tell(Note note, const std::string &text) const {
        if (!notes_) return;
        try {
            notes_(note, text);
        } catch (...) {
        }
    }

    std::string Provider() const { return session_.address().empty() ? "localhost" : session_.address(); }

    static std::string StatusText(DmiErrorStatus status) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(status));
        return std::string(Error::NameOf(status)) + " (" + code + ")";
    }

    // "the <table> row 1=DCE 2=ncacn_ip_tcp 3=... 4=..."
    std::string Describe(const PlannedRow &row) const {
        std::string text = "the " + row.table.name + " row";
        for (const Datum &d : KeysOf(row)) text += " " + std::to_string(d.id) + "=" + TextOf(d.value);
        return text;
    }
    static std::string TextOf(const Value &value) {
        return std::visit(
            [](const auto &v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string_view>) return std::string(v);
                else if constexpr (std::is_same_v<T, Date>) return std::string(v.text);
                else if constexpr (std::is_same_v<T, OctetString>) return std::string(v.bytes);
                else if constexpr (std::is_arithmetic_v<T>) return std::to_string(v);
                else return std::to_string(v.value);
            },
            value);
    }

    Session &session_;
    SubscriptionOptions options_;
    std::string address_, warning_, expiry_;
    std::vector<PlannedRow> rows_;
    mutable std::mutex lock_; // the session and the rows
    mutable std::mutex namesLock_;
    std::atomic<bool> ended_ = false;
    bool lostNoted_ = false;
    DmiErrorStatus lastFailure_ = 0;
    Notes notes_;
    mutable std::map<std::pair<DmiId, DmiId>, std::map<DmiId, std::string>> names_;
};

} // namespace dmi
