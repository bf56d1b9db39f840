// The providers the exporter has probed, each with the registration its probes reuse, its
// subscription and the indications it sent; reclaimed when no probe came for a while.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "dmi/dmi.hpp"
#include "session.h"

namespace dmi::exporter {

using Clock = std::chrono::steady_clock;

// An indication subscription at a target and the registration it is kept through.
struct Subscribed {
    Subscribed(dmi::Session registered, dmi::SubscriptionOptions options)
        : session(std::move(registered)), subscription(session, std::move(options)) {}
    dmi::Session session;
    dmi::Subscription subscription;
};

class Target {
public:
    Target(cli::Connection connection, DmiUnsigned subscriberId);

    const cli::Connection connection;
    const DmiUnsigned subscriberId; // the handle the provider delivers its indications with

    // One probe at a time; it holds the lock while it uses `registration`. Unlike the browser's
    // session, a failure to register is not diagnosed: a probe of a dead host should cost one
    // timeout, not a series of them.
    std::mutex probing;
    std::optional<dmi::Session> registration;

    // The indications received, by kind and event class, for the target's probes.
    const std::shared_ptr<prometheus::Registry> indications;
    void Received(const std::string &kind, const std::string &eventClass);

    // Kept by the keeper's thread alone.
    std::unique_ptr<Subscribed> subscription;
    Clock::time_point subscribedAt{}, nextAttempt{};

    // The last probe: when, and whether it reached the provider. Says whether the one before
    // did, nothing for the first.
    std::optional<bool> Probed(bool reached);
    Clock::time_point lastProbe() const;
    bool reached() const;
    bool holdsRegistration();

private:
    prometheus::Family<prometheus::Counter> &received_;
    prometheus::Family<prometheus::Gauge> &last_;
    mutable std::mutex stateLock_;
    Clock::time_point lastProbe_ = Clock::now();
    bool reached_ = false;
    bool probed_ = false;
};

class TargetPool {
public:
    explicit TargetPool(std::size_t limit) : limit_(limit) {}

    // The target for this node and transport, made on its first probe; null when the pool
    // holds `limit` targets already.
    std::shared_ptr<Target> Get(const std::string &node, const std::string &transport);
    std::shared_ptr<Target> BySubscriber(DmiUnsigned id) const;
    std::vector<std::shared_ptr<Target>> All() const;
    // Removes and returns the targets not probed for `idle`; every one for zero.
    std::vector<std::shared_ptr<Target>> TakeIdle(Clock::duration idle);

private:
    const std::size_t limit_;
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Target>> targets_;
    std::map<DmiUnsigned, std::weak_ptr<Target>> bySubscriber_;
    DmiUnsigned nextId_ = 0;
    bool idsSeeded_ = false;
};

} // namespace dmi::exporter
