// What the soak's client processes share: the run's settings, the service each worker
// saw, and the workers themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace soak {

struct Settings {
    std::string provider = "127.0.0.1"; // address for DmiRemoteRegister; no endpoint: the mapper's
    double seconds = 600;
    int threads = 32;
    int registrations = 20;
    int rows = 200;             // dead subscriptions
    int threshold = 1000000;    // their failure threshold
    std::string refusedAddress; // an address nobody listens on
    std::string stuckAddress;   // an address that takes connections and never answers
};

std::int64_t NowNs();

// The calls of one worker and how long it went without one that succeeded.
struct Service {
    std::atomic<std::uint64_t> calls{0}, failures{0};
    std::atomic<std::uint32_t> lastFailure{0};
    std::atomic<std::int64_t> lastSuccessNs{NowNs()}, longestGapNs{0}, longestGapEndNs{0}, longestCallNs{0};

    void Succeeded();
    void Failed(DmiErrorStatus status);
    // How long one call (or one registration) took, to tell a call that hung from a run of
    // calls that failed.
    void Took(std::int64_t ns);
    // The longest gap so far, the one still open included.
    std::int64_t GapNs() const;
};

// Counts by kind of call, shared by the workers of one process.
struct Tally {
    std::atomic<std::uint64_t> listComponents{0}, getAttribute{0}, getMultiple{0}, registers{0}, unregisters{0},
        listenerStarts{0}, events{0}, notices{0}, subscriptionsAdded{0}, cyclesWithoutEvent{0},
        cyclesWithoutNotice{0};
    std::mutex failureMutex;
    std::vector<std::string> failureNotes; // the first few, for the report
    void Note(const std::string &what);
};

inline std::atomic<bool> stopping{false};

// 32 threads over a pool of registrations, reading.
void RunReaders(const Settings &, Tally &, std::vector<Service> &services);
// Registers, calls once, unregisters, over and over.
void RunRegistrar(const Settings &, Tally &, Service &service);
// Starts the library's listener, subscribes, receives, unsubscribes, stops it, over and over.
void RunSubscriber(const Settings &, Tally &, Service &service);
// Keeps `rows` subscriptions to addresses that never take a delivery at the provider.
void RunDeadSubscriptions(const Settings &, Tally &, Service &service);

DmiErrorStatus Register(const std::string &address, DmiHandle &handle);

} // namespace soak
