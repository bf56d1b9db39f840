#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "commands.h"
#include "dmi/dmi.hpp"
#include "fleet.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/settings.h"
#include "reachability.h"
#include "records.h"
#include "status_names.h"
#include "values.h"

namespace dmi::cli {
namespace {

// Zero for count or seconds means no limit, and an empty transport means the one the connection
// uses. The component and class go to the provider as its filter; nothing is filtered here.
struct Options {
    std::string transport;
    unsigned count = 0;
    unsigned seconds = 0;
    unsigned lifetime = 3600;
    unsigned check = 10;
    DmiId filterComponent = 0;
    std::string filterClass;
};

// A node's registration, made with the browser's diagnosis of a failure, and the subscription
// kept through it.
struct Subscribed {
    Subscribed(Session &&registered, const Connection &connection, dmi::SubscriptionOptions options)
        : session(dmi::Session::Adopt(registered.Release(), connection.node, connection.transport)),
          subscription(session, std::move(options)) {}
    dmi::Session session;
    dmi::Subscription subscription;
};

// A node the watch subscribes at. Each has a subscriber handle of its own, which its provider
// sends back with each indication: the process id, plus the node's place in the list.
struct Watched {
    Connection connection;
    std::string node; // as the output names it
    DmiUnsigned handle = 0;
    std::shared_ptr<Subscribed> subscription; // under Watch::lock; null until subscribed
    bool renew = false;                       // a notice of its expiry came
    bool failing = false;                     // the last attempt to subscribe failed
};

// The callbacks are plain C functions: they report to the one watch of this process.
struct Watch {
    bool json = false;
    bool several = false; // a node's subscription that ends is then made again
    std::vector<Watched> nodes;
    unsigned wanted = 0;
    // Guards seen and expired, and keeps lines printed by different callbacks from mixing.
    std::mutex lock;
    std::condition_variable changed;
    unsigned seen = 0;
    bool expired = false;

    Watched *NodeOf(DmiUnsigned handle) {
        const DmiUnsigned at = handle - nodes.front().handle;
        return at < nodes.size() ? &nodes[at] : nullptr;
    }
    std::shared_ptr<Subscribed> SubscriptionOf(DmiUnsigned handle) {
        std::lock_guard guard(lock);
        Watched *node = NodeOf(handle);
        return node ? node->subscription : nullptr;
    }
} *current = nullptr;

// The row's values by id, named as `dmi rows` names them where the provider describes the group.
nlohmann::json RowJson(DmiUnsigned handle, const DmiRowData &row) {
    std::map<DmiId, std::string> names;
    if (auto subscribed = current ? current->SubscriptionOf(handle) : nullptr)
        names = subscribed->subscription.AttributeNamesOf(row.compId, row.groupId);
    nlohmann::json values = nlohmann::json::object();
    for (DmiUnsigned i = 0; row.values && row.values->list && i < row.values->size; ++i) {
        const DmiAttributeData &data = row.values->list[i];
        auto name = names.find(data.id);
        values[std::to_string(data.id)] = NamedValue(data.id, name == names.end() ? "" : name->second, data.data);
    }
    return {{"compId", row.compId}, {"groupId", row.groupId}, {"className", Text(row.className)}, {"values", values}};
}

DmiErrorStatus Print(const char *kind, DmiUnsigned handle, DmiNodeAddress *sender, nlohmann::json fields,
                     bool expiry = false) {
    if (!current) return 0;
    std::lock_guard guard(current->lock);
    Watched *node = current->NodeOf(handle);
    fields["indication"] = kind;
    fields["node"] = node ? node->node : current->nodes.front().node;
    fields["sender"] = sender ? Text(sender->address) : "";
    if (current->json) {
        std::cout << fields.dump() << std::endl;
    } else {
        std::string line = std::string(kind);
        for (auto &[key, value] : fields.items())
            if (key != "indication") line += "  " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        std::cout << line << std::endl;
    }
    ++current->seen;
    if (expiry && current->several) {
        if (node) node->renew = true;
    } else if (expiry) {
        current->expired = true;
    }
    current->changed.notify_all();
    return 0;
}

DmiErrorStatus DMI_API OnEvent(DmiUnsigned handle, DmiNodeAddress *sender, DmiString *language, DmiId compId,
                               DmiTimestamp *timestamp, DmiMultiRowData *rowData) {
    nlohmann::json rows = nlohmann::json::array();
    for (DmiUnsigned i = 0; rowData && rowData->list && i < rowData->size; ++i)
        rows.push_back(RowJson(handle, rowData->list[i]));
    DmiDataUnion when{MIF_DATE, {}};
    when.value.date = timestamp;
    return Print("event", handle, sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)},
                                   {"time", FormatValue(when)}, {"rows", rows}});
}
DmiErrorStatus DMI_API OnComponentAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiComponentInfo *info) {
    return Print("component-added", handle, sender, {{"handle", handle}, {"compId", info->id}, {"name", Text(info->name)}});
}
DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId) {
    return Print("component-deleted", handle, sender, {{"handle", handle}, {"compId", compId}});
}
DmiErrorStatus DMI_API OnLanguageAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language) {
    return Print("language-added", handle, sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)}});
}
DmiErrorStatus DMI_API OnLanguageDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language) {
    return Print("language-deleted", handle, sender, {{"handle", handle}, {"compId", compId}, {"language", Text(language)}});
}
DmiErrorStatus DMI_API OnGroupAdded(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiGroupInfo *info) {
    return Print("group-added", handle, sender, {{"handle", handle}, {"compId", compId}, {"groupId", info->id},
                                         {"name", Text(info->name)}, {"className", Text(info->className)}});
}
DmiErrorStatus DMI_API OnGroupDeleted(DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiId groupId) {
    return Print("group-deleted", handle, sender, {{"handle", handle}, {"compId", compId}, {"groupId", groupId}});
}
DmiErrorStatus DMI_API OnSubscriptionNotice(DmiUnsigned handle, DmiNodeAddress *sender, DmiBoolean expired,
                                            DmiRowData *rowData) {
    // A notice that the subscription is about to expire renews it when the watch has several
    // nodes, as one that it expired does.
    return Print("subscription-notice", handle, sender,
                 {{"handle", handle}, {"expired", expired != 0}, {"row", RowJson(handle, *rowData)}},
                 expired != 0 || (current && current->several));
}

// The listener registers with this host's endpoint mapper: without one the start fails with
// a status that does not say so.
void StartListener(DmiIndicationCallbacks &callbacks) {
    DmiErrorStatus status = DmiStartDeliverIndications(0, &callbacks);
    if (DmiSucceeded(status)) return;
    const std::string mapper = rpc::SettingsFromEnvironment().localDirectory + "/" + rpc::epm::MapperSocketName();
    ConnectAttempt attempt = TryLocal(mapper);
    if (status != DMIERR_RPC_OTHER_FAILURE || attempt.outcome == ConnectAttempt::Connected)
        throw DmiFailure("DmiStartDeliverIndications", status);
    throw DmiFailure("DmiStartDeliverIndications", status,
                     {"indications need this host's endpoint mapper, and none answers on " + mapper + " (" +
                          attempt.Describe() + ")",
                      "start one ('dmi-epmapper', or 'systemctl start dmi-epmapper'), or point DMI_RPC_LOCAL_DIR "
                      "and DMI_RPC_EPMAPPER_SOCKET at the socket of one that runs"});
}

// A watch that ended in failure after it was set up: main prints the text and exits 1.
class WatchFailure : public DmiFailure {
public:
    // The base class gets no call name, just the status; what() returns the text kept here instead
    // of the base's message.
    WatchFailure(const std::string &text, DmiErrorStatus status) : DmiFailure("", status), text_(text) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

using Clock = std::chrono::steady_clock;

// Waits until the watch should stop, or until `tend` is due (every `check` seconds, or at
// once when a node's subscription is to be renewed); `tend` returns false to stop.
template <class Tend>
void WaitForTheEnd(Watch &state, const Options &o, std::atomic<bool> &signalled, Tend tend) {
    const auto deadline = o.seconds ? Clock::now() + std::chrono::seconds(o.seconds) : Clock::time_point::max();
    for (;;) {
        const auto nextCheck = Clock::now() + std::chrono::seconds(o.check);
        {
            std::unique_lock guard(state.lock);
            auto renewing = [&] {
                return std::any_of(state.nodes.begin(), state.nodes.end(), [](const Watched &n) { return n.renew; });
            };
            if (state.changed.wait_until(guard, std::min(deadline, nextCheck), [&] {
                    return signalled || state.expired || (state.wanted && state.seen >= state.wanted) ||
                           Clock::now() >= deadline || renewing();
                }) &&
                !renewing())
                return;
        }
        if (!tend()) return;
    }
}

// The transport the indications of `node` come in on.
std::string ListenTransport(const Watched &node, const Options &o) {
    return o.transport.empty() ? node.connection.transport : o.transport;
}

// The subscription's notes on stderr. Its end is an error after which nothing more can arrive,
// unless the watch subscribes again.
dmi::Subscription::Notes NotesOnStderr(bool subscribesAgain) {
    return [subscribesAgain](dmi::Subscription::Note note, std::string_view text) {
        using Note = dmi::Subscription::Note;
        if (note == Note::kInfo) {
            std::cerr << "dmi: " << text << std::endl;
        } else if (note == Note::kWarning || subscribesAgain) {
            std::cerr << "dmi: warning: " << text << (note == Note::kEnded ? "; subscribing again" : "") << std::endl;
        } else {
            std::cerr << "dmi: error: " << text << "; nothing more can arrive" << std::endl;
        }
    };
}

// Subscribes at `node` with the address its provider reaches the listener at, on the watch's
// transport. The registration first: a provider that cannot be reached is told with its causes.
// Throws what fails, as the browser's other commands tell it.
std::shared_ptr<Subscribed> Subscribe(const Watched &node, const Options &o, bool subscribesAgain) {
    dmi::SubscriptionOptions options;
    options.transport = ListenTransport(node, o);
    options.lifetime = o.lifetime;
    options.id = static_cast<DmiInteger>(node.handle);
    options.filterComponent = o.filterComponent;
    options.filterClass = o.filterClass;
    std::shared_ptr<Subscribed> subscribed;
    try {
        subscribed = std::make_shared<Subscribed>(Session(node.connection), node.connection, options);
    } catch (const dmi::Error &e) {
        if (e.status() == DMIERR_GROUP_NOT_FOUND)
            throw std::invalid_argument("the provider at " + NodeText(node.connection) + " has no subscription table");
        Check(e.call().c_str(), e.status());
        throw;
    } catch (const std::invalid_argument &e) {
        if (strcasecmp(options.transport.c_str(), "ncalrpc") != 0) throw;
        throw std::invalid_argument(std::string("--listen ncalrpc: ") + e.what() + "; listen on ncacn_ip_tcp");
    }
    subscribed->subscription.OnNote(NotesOnStderr(subscribesAgain));
    return subscribed;
}

// Blocks SIGINT and SIGTERM in this thread, which the listener's threads inherit, and takes
// them on a thread of its own, which sets `signalled` and wakes the watch.
class Signals {
public:
    Signals(Watch &state, std::atomic<bool> &signalled) : signalled_(signalled) {
        sigemptyset(&stops_);
        sigaddset(&stops_, SIGINT);
        sigaddset(&stops_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops_, nullptr);
        state_ = &state;
    }
    void Start() {
        waiter_ = std::thread([this] {
            timespec poll{0, 200 * 1000 * 1000};
            siginfo_t info;
            while (!signalled_) {
                if (sigtimedwait(&stops_, &info, &poll) > 0) signalled_ = true;
                std::lock_guard guard(state_->lock);
                state_->changed.notify_all();
            }
        });
    }
    ~Signals() {
        signalled_ = true;
        if (waiter_.joinable()) waiter_.join();
    }

private:
    sigset_t stops_;
    std::atomic<bool> &signalled_;
    Watch *state_ = nullptr;
    std::thread waiter_;
};

struct Listening {
    explicit Listening(Watch &state) {
        current = &state;
        DmiIndicationCallbacks callbacks{OnEvent, OnComponentAdded, OnComponentDeleted, OnLanguageAdded,
                                         OnLanguageDeleted, OnGroupAdded, OnGroupDeleted, OnSubscriptionNotice};
        try {
            StartListener(callbacks);
        } catch (...) {
            current = nullptr;
            throw;
        }
    }
    ~Listening() {
        DmiStopDeliverIndications(0);
        current = nullptr;
    }
};

void RunWatch(Context &context, const Options &o) {
    std::atomic<bool> signalled{false};
    Watch state;
    Signals signals(state, signalled);
    state.json = context.output.json;
    state.wanted = o.count;
    state.nodes.push_back(Watched{context.connection, NodeText(context.connection), DmiUnsigned(getpid())});
    Watched &node = state.nodes.front();
    Listening listening(state);

    std::shared_ptr<Subscribed> subscribed = Subscribe(node, o, false);
    {
        std::lock_guard guard(state.lock);
        node.subscription = subscribed;
    }
    dmi::Subscription &subscription = subscribed->subscription;
    std::cerr << "dmi: watching for indications at " << subscription.address() << " ("
              << ListenTransport(node, o) << "); interrupt to stop" << std::endl;

    signals.Start();
    WaitForTheEnd(state, o, signalled, [&] { return subscription.Check() != dmi::Subscription::State::kEnded; });

    // An expired subscription was removed by the provider: what is left of it goes silently.
    DmiErrorStatus left = state.expired ? 0 : subscription.Unsubscribe();
    subscription.OnNote({});
    std::cerr << "dmi: " << state.seen << " indications" << (left || subscription.ended() ? "" : "; unsubscribed")
              << std::endl;
    if (subscription.ended())
        throw WatchFailure("the subscription with " + node.node + " ended before the watch did", 0x010A);
    if (left) throw WatchFailure("rows of this watch are left at " + node.node, left);
}

// Subscribes at a node that has no subscription, renews one whose expiry was told, checks that
// its provider still holds one, and subscribes again where it does not.
void Tend(Watch &state, Watched &node, const Options &o) {
    std::shared_ptr<Subscribed> subscribed;
    bool renew = false;
    {
        std::lock_guard guard(state.lock);
        subscribed = node.subscription;
        renew = std::exchange(node.renew, false);
    }
    if (subscribed && !renew && subscribed->subscription.Check() != dmi::Subscription::State::kEnded) return;
    if (subscribed && renew) {
        // In place, so that deliveries go on; a subscription the provider already ended is made anew.
        try {
            subscribed->subscription.Extend();
            return;
        } catch (const dmi::Error &) {
            subscribed->subscription.Unsubscribe();
        }
    }
    if (subscribed) subscribed->subscription.OnNote({}); // told once; its end removes what is left silently
    std::shared_ptr<Subscribed> fresh;
    try {
        fresh = Subscribe(node, o, true);
        if (!subscribed || node.failing)
            std::cerr << "dmi: " << node.node << ": subscribed for indications at " << fresh->subscription.address()
                      << " (" << ListenTransport(node, o) << ")" << std::endl;
        node.failing = false;
    } catch (const DmiFailure &e) {
        if (!node.failing)
            std::cerr << "dmi: warning: " << node.node << ": cannot subscribe (" << e.what() << "); trying again every "
                      << o.check << " s" << std::endl;
        node.failing = true;
    }
    std::lock_guard guard(state.lock);
    node.subscription = fresh;
}

// One listener for every node, a subscription at each, at most --parallel worked on at once.
// A node that cannot be subscribed at, whose provider gives the subscription up, or whose
// subscription expires is subscribed at again, and told on stderr.
void RunWatchOnNodes(Context &context, const Options &o) {
    std::atomic<bool> signalled{false};
    Watch state;
    Signals signals(state, signalled);
    state.json = context.output.json;
    state.wanted = o.count;
    state.several = true;
    for (std::size_t i = 0; i < context.nodes.size(); ++i) {
        Context own = NodeContext(context, context.nodes[i], nullptr);
        state.nodes.push_back(Watched{own.connection, context.nodes[i], DmiUnsigned(getpid() + i)});
    }
    Listening listening(state);
    auto tendAll = [&] {
        ForEachConcurrently(state.nodes.size(), context.parallel, [&](std::size_t i) { Tend(state, state.nodes[i], o); });
        return true;
    };
    tendAll();
    const auto held = std::count_if(state.nodes.begin(), state.nodes.end(), [](const Watched &n) { return n.subscription; });
    std::cerr << "dmi: watching for indications from " << held << " of " << state.nodes.size()
              << " nodes; interrupt to stop" << std::endl;

    signals.Start();
    WaitForTheEnd(state, o, signalled, tendAll);

    std::vector<std::string> left;
    std::mutex leftLock;
    ForEachConcurrently(state.nodes.size(), context.parallel, [&](std::size_t i) {
        std::shared_ptr<Subscribed> subscribed = state.SubscriptionOf(state.nodes[i].handle);
        if (!subscribed) return;
        subscribed->subscription.Unsubscribe();
        subscribed->subscription.OnNote({});
        if (!subscribed->subscription.Left().empty()) {
            std::lock_guard guard(leftLock);
            left.push_back(state.nodes[i].node);
        }
    });
    std::cerr << "dmi: " << state.seen << " indications" << (left.empty() ? "; unsubscribed" : "") << std::endl;
    if (!left.empty()) {
        std::string nodes;
        for (const std::string &node : left) nodes += (nodes.empty() ? "" : ", ") + node;
        throw WatchFailure("rows of this watch are left at " + nodes, 0x010A);
    }
}

} // namespace

void AddWatchCommand(CLI::App &app, Context &context) {
    auto o = std::make_shared<Options>();
    auto *watch = app.add_subcommand("watch", "Subscribe with the provider and print indications as they arrive");
    watch->add_option("--listen", o->transport, "Transport the indications come in on (default: the one used to reach the provider)");
    watch->add_option("--count", o->count, "Stop after this many indications");
    watch->add_option("--for", o->seconds, "Stop after this many seconds");
    watch->add_option("--lifetime", o->lifetime, "Seconds until the subscription expires")->capture_default_str();
    watch->add_option("--component", o->filterComponent, "Only events of this component (0: all)");
    watch->add_option("--class", o->filterClass, "Only events of groups of this class");
    watch->add_option("--check", o->check, "Seconds between checks that the provider still holds the subscription")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    watch->callback([&context, o] {
        if (context.nodes.size() > 1) {
            RunWatchOnNodes(context, *o);
        } else {
            RunWatch(context, *o);
        }
    });
}

} // namespace dmi::cli
