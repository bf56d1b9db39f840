#include "targets.h"

#include <unistd.h>

#include "status_names.h"
#include "values.h"

namespace dmi::exporter {

Target::Target(cli::Connection connection_, DmiUnsigned id)
    : connection(std::move(connection_)),
      subscriberId(id),
      indications(std::make_shared<prometheus::Registry>()),
      received_(prometheus::BuildCounter()
                    .Name("dmi_indications_total")
                    .Help("Indications the provider delivered since the exporter subscribed, by kind and "
                          "event class")
                    .Register(*indications)),
      last_(prometheus::BuildGauge()
                .Name("dmi_last_indication_timestamp_seconds")
                .Help("When the last indication of the kind and event class arrived, in seconds since the epoch")
                .Register(*indications)) {}

void Target::Received(const std::string &kind, const std::string &eventClass) {
    prometheus::Labels labels{{"kind", kind}};
    if (!eventClass.empty()) labels["class"] = eventClass;
    received_.Add(labels).Increment();
    last_.Add(labels).SetToCurrentTime();
}

std::optional<bool> Target::Probed(bool reached) {
    std::lock_guard guard(stateLock_);
    lastProbe_ = Clock::now();
    std::optional<bool> before = probed_ ? std::optional<bool>(reached_) : std::nullopt;
    reached_ = reached;
    probed_ = true;
    return before;
}

Clock::time_point Target::lastProbe() const {
    std::lock_guard guard(stateLock_);
    return lastProbe_;
}

bool Target::reached() const {
    std::lock_guard guard(stateLock_);
    return reached_;
}

bool Target::holdsRegistration() {
    std::unique_lock guard(probing, std::try_to_lock);
    return !guard || registration.has_value(); // a probe under way holds one
}

std::shared_ptr<Target> TargetPool::Get(const std::string &node, const std::string &transport) {
    std::lock_guard guard(lock_);
    auto found = targets_.find({transport, node});
    if (found != targets_.end()) return found->second;
    if (targets_.size() >= limit_) return nullptr;
    // Ids differ from those of an earlier run, whose rows a provider may still hold.
    if (!idsSeeded_) nextId_ = static_cast<DmiUnsigned>(getpid()) << 12;
    idsSeeded_ = true;
    while (bySubscriber_.count(++nextId_) || nextId_ == 0) {
    }
    auto target = std::make_shared<Target>(cli::Connection{node, transport}, nextId_);
    targets_[{transport, node}] = target;
    bySubscriber_[nextId_] = target;
    return target;
}

std::shared_ptr<Target> TargetPool::BySubscriber(DmiUnsigned id) const {
    std::lock_guard guard(lock_);
    auto found = bySubscriber_.find(id);
    return found == bySubscriber_.end() ? nullptr : found->second.lock();
}

std::vector<std::shared_ptr<Target>> TargetPool::All() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Target>> all;
    for (const auto &[key, target] : targets_) all.push_back(target);
    return all;
}

std::vector<std::shared_ptr<Target>> TargetPool::TakeIdle(Clock::duration idle) {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Target>> taken;
    const Clock::time_point cutoff = Clock::now() - idle;
    for (auto t = targets_.begin(); t != targets_.end();) {
        if (t->second->lastProbe() <= cutoff) {
            bySubscriber_.erase(t->second->subscriberId);
            taken.push_back(std::move(t->second));
            t = targets_.erase(t);
        } else {
            ++t;
        }
    }
    return taken;
}

} // namespace dmi::exporter
