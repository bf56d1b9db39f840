// The soak's client processes, on the library's C interface only.
//
//   soak_clients well [--provider ADDR] [--seconds S] [--threads N] [--registrations N]
//   soak_clients dead-subscriptions --refused ADDR --stuck ADDR [--rows N] [--threshold N] [--provider ADDR] [--seconds S]
//
// Each prints one JSON line a second ("tick") and one at the end ("summary"): the calls by
// kind, failures, and the longest time a worker went without a call that succeeded; and per
// worker (readers, the registrar, the subscriber): [longest gap ms, failures, last failure,
// seconds into the run when that gap ended, longest single call ms].
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "soak.h"

namespace {

using namespace soak;

volatile std::sig_atomic_t signalled = 0;

bool Parse(int argc, char **argv, std::string &mode, Settings &s) {
    if (argc < 2) return false;
    mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--provider") s.provider = value;
        else if (option == "--seconds") s.seconds = std::stod(value);
        else if (option == "--threads") s.threads = std::stoi(value);
        else if (option == "--registrations") s.registrations = std::stoi(value);
        else if (option == "--rows") s.rows = std::stoi(value);
        else if (option == "--threshold") s.threshold = std::stoi(value);
        else if (option == "--refused") s.refusedAddress = value;
        else if (option == "--stuck") s.stuckAddress = value;
        else return false;
    }
    return (mode == "well" && s.threads > 0 && s.registrations > 0) ||
           (mode == "dead-subscriptions" && !s.refusedAddress.empty() && !s.stuckAddress.empty());
}

double Ms(std::int64_t ns) { return double(ns) / 1e6; }

std::string Report(const char *kind, std::int64_t start, Tally &t, const std::vector<Service> &services, size_t gated) {
    const double elapsed = Ms(NowNs() - start) / 1000;
    std::uint64_t calls = 0, failures = 0;
    std::int64_t gap = 0;
    for (size_t i = 0; i < services.size(); ++i) {
        calls += services[i].calls;
        failures += services[i].failures;
        if (i < gated) gap = std::max(gap, services[i].GapNs());
    }
    std::ostringstream o;
    o << "{\"kind\":\"" << kind << "\",\"elapsed\":" << elapsed << ",\"calls\":" << calls
      << ",\"failures\":" << failures << ",\"longest_gap_ms\":" << Ms(gap)
      << ",\"list_components\":" << t.listComponents << ",\"get_attribute\":" << t.getAttribute
      << ",\"get_multiple\":" << t.getMultiple << ",\"registers\":" << t.registers
      << ",\"unregisters\":" << t.unregisters << ",\"listener_starts\":" << t.listenerStarts
      << ",\"events\":" << t.events << ",\"notices\":" << t.notices
      << ",\"subscriptions_added\":" << t.subscriptionsAdded << ",\"cycles_without_event\":" << t.cyclesWithoutEvent
      << ",\"cycles_without_notice\":" << t.cyclesWithoutNotice;
    if (!services.empty()) o << ",\"subscriber_gap_ms\":" << Ms(services.back().GapNs());
    o << ",\"workers\":[";
    for (size_t i = 0; i < services.size(); ++i)
        o << (i ? "," : "") << "[" << Ms(services[i].GapNs()) << "," << services[i].failures << ","
          << services[i].lastFailure << ","
          << (services[i].longestGapEndNs ? Ms(services[i].longestGapEndNs - start) / 1000 : 0.0) << ","
          << Ms(services[i].longestCallNs) << "]";
    o << "]";
    std::lock_guard lock(t.failureMutex);
    o << ",\"failure_notes\":[";
    for (size_t i = 0; i < t.failureNotes.size(); ++i) o << (i ? ",\"" : "\"") << t.failureNotes[i] << "\"";
    o << "]}";
    return o.str();
}

} // namespace

int main(int argc, char **argv) {
    std::string mode;
    Settings settings;
    if (!Parse(argc, argv, mode, settings)) {
        std::fprintf(stderr, "usage: soak_clients well|dead-subscriptions [--option value]...\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { signalled = 1; });
    std::signal(SIGINT, [](int) { signalled = 1; });
    Tally tally;
    // Readers first, then the registrar: the workers whose gaps are service gaps. The
    // subscriber's cycles last seconds by design and are reported on their own.
    std::vector<Service> services(mode == "well" ? settings.threads + 2 : 1);
    const size_t gated = mode == "well" ? settings.threads + 1 : 0;
    std::vector<std::thread> workers;
    if (mode == "well") {
        workers.emplace_back([&] { RunReaders(settings, tally, services); });
        workers.emplace_back([&] { RunRegistrar(settings, tally, services[settings.threads]); });
        workers.emplace_back([&] { RunSubscriber(settings, tally, services[settings.threads + 1]); });
    } else {
        workers.emplace_back([&] { RunDeadSubscriptions(settings, tally, services[0]); });
    }
    const std::int64_t start = NowNs();
    while (!signalled && Ms(NowNs() - start) < settings.seconds * 1000) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::cout << "tick " << Report(mode.c_str(), start, tally, services, gated) << std::endl;
    }
    // Taken before the workers stop: a worker waiting for its thread to end is no service gap.
    std::cout << "summary " << Report(mode.c_str(), start, tally, services, gated) << std::endl;
    stopping = true;
    for (std::thread &t : workers) t.join();
    return 0;
}
