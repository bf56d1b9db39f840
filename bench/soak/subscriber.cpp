// A management application that takes indications: it starts the library's listener,
// subscribes to the provider's test event, waits for one event and one expiry warning,
// unsubscribes and stops the listener, over and over.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "records.h"
#include "soak.h"

namespace soak {

namespace {

std::mutex arrivalMutex;
std::condition_variable arrival;
Tally *received = nullptr;

DmiErrorStatus DMI_API OnEvent(DmiUnsigned, DmiNodeAddress *, DmiString *, DmiId, DmiTimestamp *, DmiMultiRowData *) {
    std::lock_guard lock(arrivalMutex);
    ++received->events;
    arrival.notify_all();
    return 0;
}

DmiErrorStatus DMI_API OnNotice(DmiUnsigned, DmiNodeAddress *, DmiBoolean, DmiRowData *) {
    std::lock_guard lock(arrivalMutex);
    ++received->notices;
    arrival.notify_all();
    return 0;
}

// Waits until the count moves past `from`, or the time is up.
bool AwaitMore(const std::atomic<std::uint64_t> &count, std::uint64_t from, std::chrono::seconds within) {
    std::unique_lock lock(arrivalMutex);
    return arrival.wait_for(lock, within, [&] { return count > from || stopping; }) && count > from;
}

std::string SubscriptionAddress() {
    std::string tcp = "ncacn_ip_tcp";
    DmiString transport{DmiUnsigned(tcp.size()), tcp.data()};
    DmiString *address = nullptr;
    if (DmiGetSubscriptionAddress(0, &transport, &address) != DMIERR_NO_ERROR || !address) return {};
    std::string text(address->body, address->size);
    std::free(address->body);
    std::free(address);
    return text;
}

// One cycle of listening; false when a call failed (noted).
bool Listen(DmiHandle handle, DmiInteger id, Tally &tally) {
    DmiIndicationCallbacks callbacks{};
    callbacks.DmiDeliverEvent = OnEvent;
    callbacks.DmiSubscriptionNotice = OnNotice;
    if (DmiErrorStatus s = DmiStartDeliverIndications(0, &callbacks)) {
        tally.Note("DmiStartDeliverIndications: " + std::to_string(s));
        return false;
    }
    ++tally.listenerStarts;
    bool ok = false;
    const std::string address = SubscriptionAddress();
    SubscriberRows rows("ncacn_ip_tcp", address, id, 1, 3);
    const std::uint64_t events = tally.events, notices = tally.notices;
    if (address.empty()) {
        tally.Note("DmiGetSubscriptionAddress failed");
    } else if (DmiErrorStatus s = rows.Add(handle)) {
        tally.Note("subscribing: " + std::to_string(s));
        rows.Remove(handle);
    } else {
        ++tally.subscriptionsAdded;
        if (!AwaitMore(tally.events, events, std::chrono::seconds(5))) ++tally.cyclesWithoutEvent;
        if (!AwaitMore(tally.notices, notices, std::chrono::seconds(5))) ++tally.cyclesWithoutNotice;
        // Two seconds, not one: the notice comes when its second begins, when time() (a coarse
        // clock) may still tell the second before, and a date one second on from there would
        // be the date already warned of, which is no change and calls for no notice.
        DmiErrorStatus moved = rows.WarnIn(handle, 2);
        if (moved) tally.Note("moving the warning date: " + std::to_string(moved));
        else if (!AwaitMore(tally.notices, notices + 1, std::chrono::seconds(5))) ++tally.cyclesWithoutNotice;
        DmiErrorStatus removed = rows.Remove(handle);
        if (removed) tally.Note("unsubscribing: " + std::to_string(removed));
        ok = moved == DMIERR_NO_ERROR && removed == DMIERR_NO_ERROR;
    }
    if (DmiErrorStatus s = DmiStopDeliverIndications(0)) tally.Note("DmiStopDeliverIndications: " + std::to_string(s));
    return ok;
}

} // namespace

void RunSubscriber(const Settings &settings, Tally &tally, Service &service) {
    received = &tally;
    DmiHandle handle = nullptr;
    for (DmiInteger cycle = 1; !stopping; ++cycle) {
        if (!handle) {
            if (DmiErrorStatus s = Register(settings.provider, handle)) {
                service.Failed(s);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
        }
        if (Listen(handle, DmiInteger(::getpid()) * 1000 + cycle % 1000, tally)) {
            service.Succeeded();
        } else {
            service.Failed(0);
            DmiUnregister(handle);
            handle = nullptr;
        }
    }
    if (handle) DmiUnregister(handle);
}

} // namespace soak
