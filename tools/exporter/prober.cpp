#include "prober.h"

#include <iostream>
#include <set>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "module_walk.h"
#include "status_names.h"

namespace dmi::exporter {
namespace {

void CheckTargetText(const std::string &target) {
    if (target.empty()) throw BadProbe("no target given: /probe?target=HOST or HOST[PORT]");
    if (target.size() > kMaxTargetText) throw BadProbe("target longer than " + std::to_string(kMaxTargetText));
    for (unsigned char c : target)
        if (c <= ' ' || c >= 0x7F) throw BadProbe("target holds a space or a character that is not printable ASCII");
}

// A call failing so may have found the registration gone (the provider restarted, or the
// connection broke): one new registration is tried before the probe fails.
bool RegistrationMayBeGone(DmiErrorStatus status) {
    return status == DMIERR_ILLEGAL_HANDLE || status == DMIERR_SP_INACTIVE ||
           (status >= DMIERR_RPC_CALL_FAILED && status <= DMIERR_RPC_SERVER_TOO_BUSY);
}

std::string CauseOf(DmiErrorStatus status) {
    const char *name = DmiStatusName(status);
    std::ostringstream text;
    if (name) return name;
    text << "status_0x" << std::hex << status;
    return text.str();
}

void AddProbeFigures(prometheus::Registry &registry, bool success, double seconds) {
    prometheus::BuildGauge()
        .Name("dmi_probe_success")
        .Help("Whether the probe read the provider: 1 when it did")
        .Register(registry)
        .Add({})
        .Set(success ? 1 : 0);
    prometheus::BuildGauge()
        .Name("dmi_probe_duration_seconds")
        .Help("How long the probe took")
        .Register(registry)
        .Add({})
        .Set(seconds);
}

} // namespace

std::shared_ptr<prometheus::Registry> Prober::Read(Target &target, const Module &module, std::string &cause,
                                                   std::string &failure) {
    std::lock_guard guard(target.probing);
    for (int attempt = 0;; ++attempt) {
        const bool fresh = !target.registration;
        auto registry = std::make_shared<prometheus::Registry>();
        DmiErrorStatus status = 0;
        try {
            if (fresh) target.registration.emplace(target.connection.node, target.connection.transport);
            WalkModule(target.registration->handle(), module, *registry);
            return registry;
        } catch (const dmi::Error &e) { // registering
            status = e.status();
            failure = e.what();
        } catch (const cli::DmiFailure &e) { // reading
            status = e.status();
            failure = e.what();
        } catch (const std::exception &e) {
            // A reply whose series the registry refuses (two attributes giving one name two types).
            cause = "unusable_reply";
            failure = e.what();
            return nullptr;
        }
        target.registration.reset();
        if (!fresh && attempt == 0 && RegistrationMayBeGone(status)) continue;
        cause = CauseOf(status);
        return nullptr;
    }
}

// A target's first probe, and every change between reaching it and not, are told on stderr
// and to the keeper: not every failed probe of a host that is down.
void Prober::Told(const Target &target, std::optional<bool> before, const std::string &failure) {
    const bool reached = failure.empty();
    if (before == reached) return;
    if (!reached)
        std::cerr << "dmi-exporter: probe of " << target.connection.node << " failed: " << failure << std::endl;
    else if (before.has_value() && !*before)
        std::cerr << "dmi-exporter: " << target.connection.node << " probed again" << std::endl;
    if (reached && reached_) reached_();
}

std::string Prober::Probe(const std::string &targetText, const std::string &moduleName) {
    const auto start = Clock::now();
    auto module = config_.modules.find(moduleName);
    if (module == config_.modules.end()) throw BadProbe("unknown module '" + moduleName.substr(0, 64) + "'");
    CheckTargetText(targetText);
    std::shared_ptr<Target> target = pool_.Get(targetText, module->second.transport);
    std::string cause = "too_many_targets", failure;
    std::shared_ptr<prometheus::Registry> registry = target ? Read(*target, module->second, cause, failure) : nullptr;
    const bool success = registry != nullptr;
    if (!success) registry = std::make_shared<prometheus::Registry>();
    if (target) Told(*target, target->Probed(success), failure);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures_.Probed(moduleName, seconds);
    if (!success) figures_.Failed(cause);
    prometheus::Registry figures;
    AddProbeFigures(figures, success, seconds);
    std::vector<prometheus::MetricFamily> families = figures.Collect();
    if (target)
        for (prometheus::MetricFamily &family : target->indications->Collect()) families.push_back(std::move(family));
    // A provider's names may make one of the names above (a group "Probe" with an attribute
    // "Success"): the exporter's series keep it, as the format allows a name once.
    std::set<std::string> taken;
    for (const prometheus::MetricFamily &family : families) taken.insert(family.name);
    for (prometheus::MetricFamily &family : registry->Collect())
        if (!taken.count(family.name)) families.push_back(std::move(family));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

} // namespace dmi::exporter
