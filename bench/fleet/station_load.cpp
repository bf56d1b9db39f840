// The station's load of bench/fleet/scale.py: registers R times with every node of a list,
// one registration after another, then calls DmiGetAttribute from T threads over all the
// registrations for S seconds. Prints one JSON object a step on standard output:
//   {"step":"registered",...}  the registrations' rate, and this process's resident memory,
//                               heap in use and open descriptors before and after them; it
//                               then waits for a line on standard input, so that the caller
//                               can look at its sockets while they are idle
//   {"step":"polled",...}       calls per second, latency percentiles, failures, descriptors
//   {"step":"idle",...}         descriptors once the idle connection lifetime has passed, and
//                               whether a call on every registration then still succeeds
//   {"step":"polled_subset",...} with SUBSET_NODES, the same over the registrations of the first
//                               SUBSET_NODES nodes alone, all of them still held: what holding
//                               many registrations costs a call, apart from spreading the calls
// Usage: fleet_station_load NODES_FILE [REGISTRATIONS_PER_NODE THREADS SECONDS IDLE_WAIT_MS
//                                       SUBSET_NODES]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Footprint {
    long residentKib = 0;
    long heapBytes = 0;
    long descriptors = 0;
};

Footprint Measure() {
    Footprint f;
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    f.residentKib = resident * (sysconf(_SC_PAGESIZE) / 1024);
    malloc_trim(0);
    f.heapBytes = long(mallinfo2().uordblks);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++f.descriptors;
    return f;
}

std::string Json(const char *name, const Footprint &f) {
    char text[160];
    std::snprintf(text, sizeof text, "\"%s\":{\"rss_kib\":%ld,\"heap_bytes\":%ld,\"fds\":%ld}", name, f.residentKib,
                  f.heapBytes, f.descriptors);
    return text;
}

DmiHandle Register(const std::string &node) {
    std::string address = node, rpc = "DCE", transport = "ncacn_ip_tcp";
    DmiString a{DmiUnsigned(address.size()), address.data()}, r{DmiUnsigned(rpc.size()), rpc.data()},
        t{DmiUnsigned(transport.size()), transport.data()};
    DmiNodeAddress where{&a, &r, &t};
    DmiHandle handle = nullptr;
    return DmiRemoteRegister(&handle, &where) == 0 ? handle : nullptr;
}

// Component 1's ComponentID "Verify", an integer, as bench/provider reads it; a reply of
// another value counts as a failure (DMIERR_ILLEGAL_TO_GET is as good as any status here).
DmiErrorStatus GetVerify(DmiHandle handle) {
    DmiDataUnion *value = nullptr;
    DmiErrorStatus status = DmiGetAttribute(handle, 1, 1, 6, nullptr, &value);
    if (status == 0 && (!value || value->type != MIF_INTEGER || value->value.integer != 7)) status = DMIERR_ILLEGAL_TO_GET;
    std::free(value);
    return status;
}

struct Poll {
    std::vector<float> micros;
    long failures = 0;
    DmiErrorStatus firstFailure = 0;
};

void PollFor(const std::vector<DmiHandle> &handles, unsigned t, unsigned threads, Clock::time_point end, Poll &out) {
    out.micros.reserve(1 << 20);
    for (std::size_t i = 0; Clock::now() < end; ++i) {
        const auto start = Clock::now();
        DmiErrorStatus status = GetVerify(handles[(i * threads + t) % handles.size()]);
        out.micros.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
        if (status != 0 && out.failures++ == 0) out.firstFailure = status;
    }
}

void PrintPolled(const char *step, std::vector<Poll> &polls, double seconds) {
    std::vector<float> all;
    long failures = 0;
    DmiErrorStatus first = 0;
    for (Poll &p : polls) {
        all.insert(all.end(), p.micros.begin(), p.micros.end());
        if (p.failures && !failures) first = p.firstFailure;
        failures += p.failures;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : double(all[std::size_t(q * double(all.size() - 1))]); };
    std::printf("{\"step\":\"%s\",\"threads\":%zu,\"seconds\":%.2f,\"calls\":%zu,\"calls_per_s\":%.0f,"
                "\"p50_us\":%.0f,\"p90_us\":%.0f,\"p99_us\":%.0f,\"max_us\":%.0f,\"failures\":%ld,"
                "\"first_failure\":%u,\"fds\":%ld}\n",
                step, polls.size(), seconds, all.size(), double(all.size()) / seconds, at(0.5), at(0.9), at(0.99), at(1.0),
                failures, unsigned(first), Measure().descriptors);
    std::fflush(stdout);
}

void PollAll(const char *step, const std::vector<DmiHandle> &handles, unsigned threads, double seconds) {
    std::vector<Poll> polls(threads);
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(PollFor, std::cref(handles), t, threads, end, std::ref(polls[t]));
    for (std::thread &t : pool) t.join();
    PrintPolled(step, polls, std::chrono::duration<double>(Clock::now() - start).count());
}

std::vector<std::string> ReadNodes(const char *path) {
    std::vector<std::string> nodes;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') nodes.push_back(line);
    return nodes;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NODES_FILE [PER_NODE THREADS SECONDS IDLE_WAIT_MS SUBSET_NODES]\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> nodes = ReadNodes(argv[1]);
    const unsigned perNode = argc > 2 ? unsigned(std::atoi(argv[2])) : 10;
    const unsigned threads = argc > 3 ? unsigned(std::atoi(argv[3])) : 32;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
    const unsigned idleWaitMs = argc > 5 ? unsigned(std::atoi(argv[5])) : 0;
    const std::size_t subsetNodes = argc > 6 ? std::size_t(std::atoi(argv[6])) : 0;
    if (nodes.empty() || perNode == 0 || threads == 0) return 2;
    if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return 1;

    const Footprint before = Measure();
    std::vector<DmiHandle> handles;
    handles.reserve(nodes.size() * perNode);
    long failed = 0;
    const auto started = Clock::now();
    for (unsigned round = 0; round < perNode; ++round)
        for (const std::string &node : nodes)
            if (DmiHandle h = Register(node)) handles.push_back(h);
            else ++failed;
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    const Footprint after = Measure();
    std::printf("{\"step\":\"registered\",\"pid\":%d,\"registrations\":%zu,\"failed\":%ld,\"seconds\":%.3f,"
                "\"per_s\":%.0f,%s,%s}\n",
                int(getpid()), handles.size(), failed, took, double(handles.size()) / took,
                Json("before", before).c_str(), Json("after", after).c_str());
    std::fflush(stdout);
    if (handles.empty()) return 1;
    std::string go;
    std::getline(std::cin, go);

    PollAll("polled", handles, threads, seconds);
    if (subsetNodes > 0 && subsetNodes < nodes.size()) {
        // Registered round after round over the list: node i's are those at i modulo its size.
        std::vector<DmiHandle> subset;
        for (std::size_t i = 0; i < handles.size(); ++i)
            if (i % nodes.size() < subsetNodes) subset.push_back(handles[i]);
        PollAll("polled_subset", subset, threads, seconds);
    }

    const Footprint polled = Measure();
    std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
    const Footprint idle = Measure();
    long callFailures = 0;
    for (DmiHandle h : handles) callFailures += GetVerify(h) != 0;
    const Footprint again = Measure();
    for (DmiHandle h : handles) DmiUnregister(h);
    const Footprint unregistered = Measure();
    std::printf("{\"step\":\"idle\",\"waited_ms\":%u,%s,%s,%s,\"failures_after_idle\":%ld,%s}\n", idleWaitMs,
                Json("polled", polled).c_str(), Json("idle", idle).c_str(), Json("called_again", again).c_str(),
                callFailures, Json("unregistered", unregistered).c_str());
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    return 0;
}
