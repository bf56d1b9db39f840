// dmi::Listener: the process's indication listener, calling a std::function per kind.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dmi/cpp/records.hpp"

namespace dmi {

/// The provider that sent an indication, as its DmiNodeAddress says.
class Sender {
public:
    /// The view of a record of a call.
    explicit Sender(const DmiNodeAddress *n) : n_(n) {}
    std::string_view address() const { return n_ ? detail::Text(n_->address) : ""; }      ///< "host[endpoint]"
    std::string_view rpc() const { return n_ ? detail::Text(n_->rpc) : ""; }              ///< "DCE"
    std::string_view transport() const { return n_ ? detail::Text(n_->transport) : ""; }  ///< a protocol sequence

private:
    const DmiNodeAddress *n_;
};

/// DmiDeliverEvent: an event of a component, with the rows that describe it.
struct Event {
    DmiUnsigned handle;                ///< the provider's handle of the subscription
    Sender sender;                     ///< who sent it
    std::string_view language;         ///< the language of its texts
    DmiId compId;                      ///< the component the event is about
    Date timestamp;                    ///< when it happened
    ArrayView<DmiRowData, Row> rows;   ///< the event's rows
};
/// DmiComponentAdded.
struct ComponentAdded {
    DmiUnsigned handle;  ///< the provider's handle of the subscription
    Sender sender;       ///< who sent it
    Component component; ///< the new component
};
/// DmiComponentDeleted.
struct ComponentDeleted {
    DmiUnsigned handle; ///< the provider's handle of the subscription
    Sender sender;      ///< who sent it
    DmiId compId;       ///< the component gone
};
/// DmiLanguageAdded and DmiLanguageDeleted.
struct LanguageChanged {
    DmiUnsigned handle;        ///< the provider's handle of the subscription
    Sender sender;             ///< who sent it
    DmiId compId;              ///< the component
    std::string_view language; ///< the language added or deleted
};
/// DmiGroupAdded.
struct GroupAdded {
    DmiUnsigned handle; ///< the provider's handle of the subscription
    Sender sender;      ///< who sent it
    DmiId compId;       ///< the component
    Group group;        ///< the new group
};
/// DmiGroupDeleted.
struct GroupDeleted {
    DmiUnsigned handle; ///< the provider's handle of the subscription
    Sender sender;      ///< who sent it
    DmiId compId;       ///< the component
    DmiId groupId;      ///< the group gone
};
/// DmiSubscriptionNotice: the subscription will expire soon, or has expired.
struct SubscriptionNotice {
    DmiUnsigned handle; ///< the provider's handle of the subscription
    Sender sender;      ///< who sent it
    bool expired;       ///< true: it has expired and the provider removed it
    Row row;            ///< the subscription's row
};

/// A handler for each kind of indication; an empty one lets that kind be answered with 0.
/// Handlers run on the library's call threads, several at once; what they receive is valid
/// only during the call. One that throws answers the provider with DMIERR_EXEC_ERROR, which
/// the provider counts as a failed delivery.
struct Handlers {
    std::function<void(const Event &)> event;                           ///< DmiDeliverEvent
    std::function<void(const ComponentAdded &)> componentAdded;         ///< DmiComponentAdded
    std::function<void(const ComponentDeleted &)> componentDeleted;     ///< DmiComponentDeleted
    std::function<void(const LanguageChanged &)> languageAdded;         ///< DmiLanguageAdded
    std::function<void(const LanguageChanged &)> languageDeleted;       ///< DmiLanguageDeleted
    std::function<void(const GroupAdded &)> groupAdded;                 ///< DmiGroupAdded
    std::function<void(const GroupDeleted &)> groupDeleted;             ///< DmiGroupDeleted
    std::function<void(const SubscriptionNotice &)> subscriptionNotice; ///< DmiSubscriptionNotice
};

/// The indication listener of this process (DmiStartDeliverIndications), stopped by the
/// destructor (DmiStopDeliverIndications, which waits for the handlers that run). The library
/// has one listener a process: a second Listener while one lives throws std::logic_error.
class Listener {
public:
    /// Starts listening with `handlers`; throws dmi::Error when the start fails (0x0506
    /// when no endpoint mapper answers on this host).
    explicit Listener(Handlers handlers) : handlers_(std::move(handlers)) {
        const Handlers *none = nullptr;
        if (!Current().compare_exchange_strong(none, &handlers_))
            throw std::logic_error("dmi: this process has a dmi::Listener already");
        DmiIndicationCallbacks table = Table();
        DmiErrorStatus status = DmiStartDeliverIndications(0, &table);
        if (!DmiSucceeded(status)) {
            Current() = nullptr;
            throw Error("DmiStartDeliverIndications", status);
        }
    }
    /// Stops; once it returns no handler runs.
    ~Listener() {
        DmiStopDeliverIndications(0);
        Current() = nullptr;
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    /// DmiGetSubscriptionAddress: the address the listener reports on `transport`
    /// ("192.168.1.20[40811]", "[dmi-...]" for ncalrpc); the same for a listener started
    /// through the C interface.
    static std::string Address(std::string_view transport) {
        DmiString name = detail::StringOf(transport);
        detail::Reply<DmiString> address;
        DmiErrorStatus status = DmiGetSubscriptionAddress(0, &name, address.slot());
        address.Take();
        detail::Check("DmiGetSubscriptionAddress", status);
        return std::string(detail::Text(address.get()));
    }
    /// DmiListTransportTypes: the protocol sequences the listener takes.
    static std::vector<std::string> Transports() {
        detail::Reply<DmiStringList> list;
        DmiErrorStatus status = DmiListTransportTypes(0, list.slot());
        list.Take();
        detail::Check("DmiListTransportTypes", status);
        std::vector<std::string> names;
        for (Text t : TextList(std::move(list))) names.emplace_back(t.view());
        return names;
    }

private:
    static std::atomic<const Handlers *> &Current() {
        static std::atomic<const Handlers *> current{nullptr};
        return current;
    }

    // Runs a handler of the current listener; none, or the listener gone: 0.
    template <class Argument>
    static DmiErrorStatus Deliver(std::function<void(const Argument &)> Handlers::*which, const Argument &a) {
        const Handlers *h = Current().load();
        if (!h || !(h->*which)) return 0;
        try {
            (h->*which)(a);
            return 0;
        } catch (...) {
            return DMIERR_EXEC_ERROR;
        }
    }

    static DmiIndicationCallbacks Table() {
        const Handlers &h = *Current().load();
        DmiIndicationCallbacks t{};
        if (h.event) t.DmiDeliverEvent = OnEvent;
        if (h.componentAdded) t.DmiComponentAdded = OnComponentAdded;
        if (h.componentDeleted) t.DmiComponentDeleted = OnComponentDeleted;
        if (h.languageAdded) t.DmiLanguageAdded = OnLanguageAdded;
        if (h.languageDeleted) t.DmiLanguageDeleted = OnLanguageDeleted;
        if (h.groupAdded) t.DmiGroupAdded = OnGroupAdded;
        if (h.groupDeleted) t.DmiGroupDeleted = OnGroupDeleted;
        if (h.subscriptionNotice) t.DmiSubscriptionNotice = OnSubscriptionNotice;
        return t;
    }

    static DmiErrorStatus DMI_API OnEvent(DmiUnsigned handle, DmiNodeAddress *sender, DmiString *language, DmiId compId,
                                          DmiTimestamp *timestamp, DmiMultiRowData *rows) {
        Date when{timestamp ? std::string_view(reinterpret_cast<const char *>(timestamp), 25) : ""};
        ArrayView<DmiRowData, Row> list(rows ? rows->list : nullptr, rows ? rows->size : 0);
        return Deliver(&Handlers::event, Event{handle, Sender(sender), detail::Text(language), compId, when, list});
    }
    static DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiComponentInfo *info) {
        if (!info) return DMIERR_ILL_FORMED_COMMAND;
        return Deliver(&Handlers::componentAdded, ComponentAdded{handle, Sender(sender), Component(*info)});
    }
    static DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId) {
        return Deliver(&Handlers::componentDeleted, ComponentDeleted{handle, Sender(sender), compId});
    }
    static DmiErrorStatus DMI_API OnLanguageAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId,
                                                  DmiString *language) {
        return Deliver(&Handlers::languageAdded, LanguageChanged{handle, Sender(sender), compId, detail::Text(language)});
    }
    static DmiErrorStatus DMI_API OnLanguageDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId,
                                                    DmiString *language) {
        return Deliver(&Handlers::languageDeleted,
                       LanguageChanged{handle, Sender(sender), compId, detail::Text(language)});
    }
    static DmiErrorStatus DMI_API OnGroupAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId,
                                               DmiGroupInfo *info) {
        if (!info) return DMIERR_ILL_FORMED_COMMAND;
        return Deliver(&Handlers::groupAdded, GroupAdded{handle, Sender(sender), compId, Group(*info)});
    }
    static DmiErrorStatus DMI_API OnGroupDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId,
                                                 DmiId groupId) {
        return Deliver(&Handlers::groupDeleted, GroupDeleted{handle, Sender(sender), compId, groupId});
    }
    static DmiErrorStatus DMI_API OnSubscriptionNotice(DmiUnsigned handle, DmiNodeAddress *sender, DmiBoolean expired,
                                                       DmiRowData *row) {
        if (!row) return DMIERR_ILL_FORMED_COMMAND;
        return Deliver(&Handlers::subscriptionNotice, SubscriptionNotice{handle, Sender(sender), expired != 0, Row(*row)});
    }

    Handlers handlers_;
};

} // namespace dmi
