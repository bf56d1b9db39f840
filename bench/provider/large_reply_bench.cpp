// Large replies through our client library from a dmi-provider on loopback, against the floor
// of the same octets moved raw: DmiListAttributes of a group of n attributes, and DmiGetMultiple
// of a table of n rows (n requests, DMI_NEXT from each key before), for n from 10 to 100,000.
// The floor is a raw TCP exchange of exactly the octets each call moved (as the kernel counts
// them), each way in writes of one fragment of the size the runtime negotiates, each read as one
// fragment by the other side. The CPU time per call of the provider (from /proc), of the
// calling thread, and of its freeing of the reply are reported, to tell the shares apart.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dmi/dmi.h"
#include "dmi/dmi_util.h"
#include "dmi/records.h"
#include "provider/provider_process.h"
#include "provider/table_walk.h"
#include "ratio_reporter.h"
#include "raw_ping_pong.h"

namespace {

constexpr DmiId kAttributesGroup = 2, kTableGroup = 3;
constexpr std::size_t kFragment = 5840; // what the runtime proposes and the provider accepts
// DMI_BENCH_SIZES="1000 10000": only those sizes (a profile of one size needs no others).
std::vector<int> Sizes() {
    std::vector<int> sizes;
    if (const char *chosen = std::getenv("DMI_BENCH_SIZES")) {
        std::istringstream in(chosen);
        for (int n; in >> n;) sizes.push_back(n);
    }
    return sizes.empty() ? std::vector<int>{10, 100, 1000, 10000, 100000} : sizes;
}
const std::vector<int> kSizes = Sizes();

// A component holding a group of n attributes and a table of n rows; its ComponentID names n.
std::string LargeMif(int n) {
    std::string text = "Start Component\nName = \"Large " + std::to_string(n) +
                       "\"\nLanguage = \"en|US|iso8859-1\"\n"
                       "Start Group\nName = \"ComponentID\"\nClass = \"DMTF|ComponentID|001\"\nID = 1\n"
                       "Start Attribute\nName = \"Manufacturer\"\nID = 1\nType = Integer\nValue = " +
                       std::to_string(n) + "\nEnd Attribute\nEnd Group\n";
    text += "Start Group\nName = \"Sensors\"\nClass = \"X|Sensors|1\"\nID = 2\n";
    for (int i = 1; i <= n; ++i) {
        text += "Start Attribute\nName = \"Sensor " + std::to_string(i) + "\"\nID = " + std::to_string(i) +
                "\nDescription = \"The reading of sensor number " + std::to_string(i) + "\"\n";
        if (i % 2 == 0) {
            text += "Type = Start Enum\n0x01 = \"enabled\"\n0x02 = \"disabled\"\n0x03 = \"unknown\"\nEnd Enum\nValue = 1\n";
        } else {
            text += "Type = Integer\nValue = " + std::to_string(i) + "\n";
        }
        text += "End Attribute\n";
    }
    text += "End Group\n"
            "Start Group\nName = \"Volume\"\nClass = \"X|Volume|1\"\nKey = 1\n"
            "Start Attribute\nName = \"Index\"\nID = 1\nType = Integer\nEnd Attribute\n"
            "Start Attribute\nName = \"Name\"\nID = 2\nType = String(32)\nEnd Attribute\n"
            "Start Attribute\nName = \"Size\"\nID = 3\nType = Counter\nEnd Attribute\nEnd Group\n"
            "Start Table\nName = \"Volumes\"\nClass = \"X|Volume|1\"\nID = 3\n";
    for (int i = 1; i <= n; ++i)
        text += "{" + std::to_string(i) + ", \"volume " + std::to_string(i) + "\", " + std::to_string(i * 7) + "}\n";
    return text + "End Table\nEnd Component\n";
}

double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU time this thread spent freeing replies, so that a call's figures can tell it apart.
double freeing = 0;

template <class T>
void Free(T *reply) {
    const double start = ThreadCpu();
    dmi::FreeReply(reply);
    freeing += ThreadCpu() - start;
}

DmiErrorStatus ListAttributes(DmiHandle handle, DmiId comp, int n) {
    DmiAttributeList *reply = nullptr;
    DmiErrorStatus status = DmiListAttributes(handle, DMI_UNIQUE, 0, false, true, comp, kAttributesGroup, 1, &reply);
    if (status == 0 && (reply == nullptr || reply->size != DmiUnsigned(n))) status = DMIERR_ATTRIBUTE_NOT_FOUND;
    Free(reply);
    return status;
}

// The sizes malloc gave the objects of one reply, in the order of their addresses (near the
// order they were allocated in): what the caller's objects cost to make and free alone.
template <class T, class Walk>
std::vector<std::size_t> ObjectSizes(T *reply, Walk walk) {
    DmiUtilSweep sweep = {NULL, 0, 0, {0, NULL}, 0};
    walk(&sweep, reply);
    std::vector<DmiUtilStretch> stretches;
    for (std::size_t i = 0; i < sweep.capacity; ++i)
        if (sweep.stretches[i].key) stretches.push_back(sweep.stretches[i]);
    std::sort(stretches.begin(), stretches.end(), [](auto &a, auto &b) { return a.key < b.key; });
    std::vector<std::size_t> sizes;
    for (const DmiUtilStretch &stretch : stretches)
        for (std::size_t word = 0; word < DMI_UTIL_STRETCH_WORDS_; ++word)
            for (std::uint64_t bits = stretch.bits[word]; bits; bits &= bits - 1) {
                const auto at = ((stretch.key - 1) << DMI_UTIL_STRETCH_SHIFT_) +
                                ((64 * word + __builtin_ctzll(bits)) << DMI_UTIL_GRANULE_SHIFT_);
                sizes.push_back(malloc_usable_size(reinterpret_cast<void *>(at)));
            }
    sweep.failed = 1; // the end then frees the bitmaps alone
    DmiUtilFinish_(&sweep);
    return sizes;
}

std::size_t Iterations(int n) { return std::clamp<std::size_t>(200000 / std::size_t(n), 3, 2000); }

struct Target {
    DmiId comp = 0;
    std::pair<long, long> listOctets, tableOctets; // out, back
    std::vector<std::size_t> listObjects, tableObjects; // ObjectSizes of each reply
};

struct Setup {
    std::unique_ptr<dmi::bench::Provider> provider;
    DmiHandle handle = nullptr;
    std::map<int, Target> targets;
    std::string mifDir;

    Setup() {
        if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return;
        char pattern[] = "/tmp/dmi-large-bench-XXXXXX";
        mifDir = ::mkdtemp(pattern);
        for (int n : kSizes) std::ofstream(mifDir + "/large-" + std::to_string(n) + ".mif") << LargeMif(n);
        provider = std::make_unique<dmi::bench::Provider>(
            "large", std::vector<std::string>{"--mif-dir", mifDir, "--open", "--max-mif-bytes", "67108864"});
        handle = provider->Register();
        if (!handle) return;
        for (DmiId comp = 2; comp < 64 && targets.size() < kSizes.size(); ++comp) {
            DmiDataUnion *value = nullptr;
            if (DmiGetAttribute(handle, comp, 1, 1, nullptr, &value) == 0 && value->type == MIF_INTEGER)
                targets[value->value.integer].comp = comp;
            dmi::FreeReply(value);
        }
        for (auto &entry : targets) {
            const int n = entry.first;
            Target &target = entry.second;
            target.listOctets = dmi::bench::OctetsOf(*provider, [&] { return ListAttributes(handle, target.comp, n); });
            dmi::bench::TableWalk table(target.comp, kTableGroup, n);
            target.tableOctets = dmi::bench::OctetsOf(*provider, [&] { return table.Read(handle, Free<DmiMultiRowData>); });
            DmiAttributeList *list = nullptr;
            if (DmiListAttributes(handle, DMI_UNIQUE, 0, false, true, target.comp, kAttributesGroup, 1, &list) == 0)
                target.listObjects = ObjectSizes(list, DmiUtilAttributeList_);
            dmi::FreeReply(list);
            table.Read(handle, [&](DmiMultiRowData *rows) {
                if (rows) target.tableObjects = ObjectSizes(rows, DmiUtilMultiRowData_);
                dmi::FreeReply(rows);
            });
            std::fprintf(stderr, "%d: component %u, list %ld/%ld octets, table %ld/%ld octets\n", n, target.comp,
                         target.listOctets.first, target.listOctets.second, target.tableOctets.first,
                         target.tableOctets.second);
        }
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(mifDir, ignored);
    }

    // The provider's CPU time so far, in seconds: the sum over its threads.
    double ProviderCpu() const {
        double nanoseconds = 0;
        std::error_code ignored;
        for (const auto &task : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(provider->pid()) + "/task", ignored)) {
            std::ifstream in(task.path() / "schedstat");
            double onCpu = 0;
            if (in >> onCpu) nanoseconds += onCpu;
        }
        return nanoseconds / 1e9;
    }
};

Setup &Served() {
    static Setup s;
    return s;
}

template <class Call>
void Measure(benchmark::State &state, Call call) {
    const double cpu0 = Served().ProviderCpu(), client0 = ThreadCpu(), freeing0 = freeing;
    for (auto _ : state)
        if (call() != 0) state.SkipWithError("the call failed");
    const double iterations = double(state.iterations());
    state.counters["provider_cpu_us"] = benchmark::Counter(1e6 * (Served().ProviderCpu() - cpu0) / iterations);
    state.counters["client_cpu_us"] = benchmark::Counter(1e6 * (ThreadCpu() - client0) / iterations);
    state.counters["freeing_us"] = benchmark::Counter(1e6 * (freeing - freeing0) / iterations);
    state.SetItemsProcessed(state.iterations());
}

void List(benchmark::State &state, int n) {
    const Target &t = Served().targets[n];
    if (t.comp == 0) return state.SkipWithError("no such group");
    Measure(state, [&] { return ListAttributes(Served().handle, t.comp, n); });
}

void Table(benchmark::State &state, int n) {
    const Target &t = Served().targets[n];
    if (t.comp == 0) return state.SkipWithError("no such table");
    dmi::bench::TableWalk table(t.comp, kTableGroup, n);
    Measure(state, [&] { return table.Read(Served().handle, Free<DmiMultiRowData>); });
}

void Raw(benchmark::State &state, std::pair<long, long> octets) {
    if (octets.first <= 0 || octets.second <= 0) return state.SkipWithError("octets not counted");
    static std::map<std::pair<long, long>, std::unique_ptr<dmi::bench::RawPingPongServer>> servers;
    auto &server = servers[octets];
    if (!server) server = std::make_unique<dmi::bench::RawPingPongServer>(octets.first, octets.second, kFragment);
    int fd = server->Connect();
    std::vector<std::uint8_t> buf(kFragment);
    const double client0 = ThreadCpu();
    for (auto _ : state)
        if (!dmi::bench::Fragments(fd, buf.data(), std::size_t(octets.first), kFragment, true) ||
            !dmi::bench::Fragments(fd, buf.data(), std::size_t(octets.second), kFragment, false))
            state.SkipWithError("raw failed");
    state.counters["client_cpu_us"] = benchmark::Counter(1e6 * (ThreadCpu() - client0) / double(state.iterations()));
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// Makes and frees, one by one, objects of the sizes one reply's objects have, in their order:
// what the caller's objects of one allocation each cost, with nothing of the call.
void Objects(benchmark::State &state, const std::vector<std::size_t> *sizes) {
    if (sizes->empty()) return state.SkipWithError("no objects");
    std::vector<void *> objects(sizes->size());
    double freeingObjects = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < sizes->size(); ++i) objects[i] = std::malloc((*sizes)[i]);
        benchmark::DoNotOptimize(objects.data());
        const double start = ThreadCpu();
        for (void *object : objects) std::free(object);
        freeingObjects += ThreadCpu() - start;
    }
    state.counters["freeing_us"] = benchmark::Counter(1e6 * freeingObjects / double(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

std::string Name(const std::string &what, int n) { return what + "/" + std::to_string(n); }

void Register() {
    for (int rep = 0; rep < 3; ++rep) {
        for (auto &[n, t] : Served().targets) {
            const auto iterations = Iterations(n);
            benchmark::RegisterBenchmark(Name("RawList", n).c_str(), Raw, t.listOctets)->Iterations(iterations)->UseRealTime();
            benchmark::RegisterBenchmark(Name("ListAttributes", n).c_str(), List, n)->Iterations(iterations)->UseRealTime();
            benchmark::RegisterBenchmark(Name("RawTable", n).c_str(), Raw, t.tableOctets)->Iterations(iterations)->UseRealTime();
            benchmark::RegisterBenchmark(Name("GetMultiple", n).c_str(), Table, n)->Iterations(iterations)->UseRealTime();
            benchmark::RegisterBenchmark(Name("ListObjects", n).c_str(), Objects, &t.listObjects)->Iterations(iterations)->UseRealTime();
            benchmark::RegisterBenchmark(Name("TableObjects", n).c_str(), Objects, &t.tableObjects)->Iterations(iterations)->UseRealTime();
        }
    }
}

void Summarize(const dmi::bench::RatioReporter &r) {
    auto seconds = [&](const std::string &what, int n) {
        const double rate = r.median(Name(what, n) + "/iterations:" + std::to_string(Iterations(n)) + "/real_time");
        return rate > 0 ? 1 / rate : 0;
    };
    auto cpu = [&](const std::string &what, int n, const char *side) {
        return r.median(Name(what, n) + "/iterations:" + std::to_string(Iterations(n)) + "/real_time", side);
    };
    std::printf("%-14s %8s %12s %10s %9s %7s %14s %12s %13s %9s %13s %12s %15s\n", "call", "n", "octets back", "call (ms)",
                "raw (ms)", "ratio", "provider (ms)", "client (ms)", "of it, free", "objects", "objects (ms)",
                "of it, free", "raw client (ms)");
    for (const char *what : {"ListAttributes", "GetMultiple"}) {
        for (auto &[n, t] : Served().targets) {
            const bool list = std::string(what) == "ListAttributes";
            const double call = seconds(what, n), raw = seconds(list ? "RawList" : "RawTable", n);
            const char *alone = list ? "ListObjects" : "TableObjects";
            const double objects = seconds(alone, n);
            std::printf("%-14s %8d %12ld %10.3f %9.3f %7.2f %14.3f %12.3f %13.3f %9zu %13.3f %12.3f %15.3f\n", what, n,
                        list ? t.listOctets.second : t.tableOctets.second, 1e3 * call, 1e3 * raw,
                        raw > 0 ? call / raw : 0, cpu(what, n, "provider_cpu_us") / 1e3,
                        cpu(what, n, "client_cpu_us") / 1e3, cpu(what, n, "freeing_us") / 1e3,
                        (list ? t.listObjects : t.tableObjects).size(), 1e3 * objects,
                        cpu(alone, n, "freeing_us") / 1e3,
                        cpu(list ? "RawList" : "RawTable", n, "client_cpu_us") / 1e3);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (!Served().handle) {
        std::fprintf(stderr, "no provider\n");
        return 1;
    }
    Register();
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Summarize(reporter);
    return 0;
}
