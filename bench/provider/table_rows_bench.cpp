// Reading keyed tables of a dmi-provider on loopback through our client library: DMI_NEXT
// from the first row and from near the last of tables of 10,000 and 100,000 rows, and one
// DmiGetMultiple of 10,000 rows, whose baseline is a raw TCP round trip of the same octets
// (as the kernel counts them). With BEFORE_PROVIDER naming another build of
// dmi-provider, that one runs the same (its 10,000-row table only) in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "dmi/records.h"
#include "provider/provider_process.h"
#include "provider/table_walk.h"
#include "ratio_reporter.h"
#include "raw_ping_pong.h"

namespace {

constexpr DmiId kSmall = 4, kLarge = 5; // group ids of the tables
constexpr int kSmallRows = 10000, kLargeRows = 100000;

// One component a file, so that a build bounded to smaller tables still loads the first.
std::string TableMif(DmiId group, int rows) {
    std::string text = "Start Component\nName = \"Volumes " + std::to_string(group) +
                       "\"\nLanguage = \"en|US|iso8859-1\"\nStart Group\nName = \"ComponentID\"\nClass = \"DMTF|ComponentID|001\"\nID = 1\n"
                       "Start Attribute\nName = \"Manufacturer\"\nID = 1\nType = String(8)\nValue = \"m\"\n"
                       "End Attribute\nEnd Group\n"
                       "Start Group\nName = \"Volume\"\nClass = \"X|Volume|1\"\nKey = 1\n"
                       "Start Attribute\nName = \"Index\"\nID = 1\nType = Integer\nEnd Attribute\n"
                       "Start Attribute\nName = \"Name\"\nID = 2\nType = String(32)\nEnd Attribute\n"
                       "Start Attribute\nName = \"Size\"\nID = 3\nType = Counter\nEnd Attribute\nEnd Group\n"
                       "Start Table\nName = \"Volumes\"\nClass = \"X|Volume|1\"\nID = " + std::to_string(group) + "\n";
    for (int i = 1; i <= rows; ++i)
        text += "{" + std::to_string(i) + ", \"volume " + std::to_string(i) + "\", " + std::to_string(i * 7) + "}\n";
    return text + "End Table\nEnd Component\n";
}

struct Served {
    std::unique_ptr<dmi::bench::Provider> provider;
    DmiHandle handle = nullptr;
    DmiId small = 0, large = 0; // the components holding each table; 0: not loaded
};

DmiErrorStatus Next(const Served &s, DmiId comp, DmiId group, DmiInteger after, DmiInteger *found) {
    DmiAttributeData key{1, {}};
    key.data.type = MIF_INTEGER;
    key.data.value.integer = after;
    DmiAttributeValues keys{1, &key};
    DmiRowRequest request{comp, group, DMI_NEXT, &keys, nullptr};
    DmiMultiRowRequest requests{1, &request};
    DmiMultiRowData *reply = nullptr;
    DmiErrorStatus status = DmiGetMultiple(s.handle, &requests, &reply);
    if (status == 0) *found = reply->list[0].keyList->list[0].data.value.integer;
    dmi::FreeReply(reply);
    return status;
}

DmiId ComponentWith(const Served &s, DmiId group) {
    for (DmiId comp = 32; comp < 40; ++comp) {
        DmiInteger found = 0;
        if (Next(s, comp, group, 0, &found) == 0) return comp;
    }
    return 0;
}

Served Serve(const std::string &name, const std::string &mifDir, const std::string &program) {
    Served s;
    s.provider = std::make_unique<dmi::bench::Provider>(
        name, std::vector<std::string>{"--mif-dir", mifDir, "--open"}, program);
    s.handle = s.provider->Register();
    if (!s.handle) return s;
    s.small = ComponentWith(s, kSmall);
    s.large = ComponentWith(s, kLarge);
    return s;
}

struct Setup {
    Served after, before;
    std::string mifDir;
    Setup() {
        if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return;
        char pattern[] = "/tmp/dmi-table-bench-XXXXXX";
        mifDir = ::mkdtemp(pattern);
        std::ofstream(mifDir + "/a-small.mif") << TableMif(kSmall, kSmallRows);
        std::ofstream(mifDir + "/b-large.mif") << TableMif(kLarge, kLargeRows);
        after = Serve("after", mifDir, DMI_PROVIDER_PROGRAM);
        if (const char *program = std::getenv("BEFORE_PROVIDER")) before = Serve("before", mifDir, program);
        std::fprintf(stderr, "after: tables in components %u and %u; before: %u and %u\n", after.small, after.large,
                     before.small, before.large);
    }
    ~Setup() {
        std::error_code ignored;
        std::filesystem::remove_all(mifDir, ignored);
    }
};

Setup &Both() {
    static Setup s;
    return s;
}

const Served &Which(bool before) { return before ? Both().before : Both().after; }

void NextRow(benchmark::State &state, bool before, bool large, bool nearEnd) {
    const Served &s = Which(before);
    DmiId comp = large ? s.large : s.small;
    const int rows = large ? kLargeRows : kSmallRows;
    if (!s.handle || comp == 0) return state.SkipWithError("no such table");
    const DmiInteger from = nearEnd ? rows - 2 : 1;
    for (auto _ : state) {
        DmiInteger found = 0;
        if (Next(s, comp, large ? kLarge : kSmall, from, &found) != 0 || found != from + 1)
            state.SkipWithError("DMI_NEXT failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Rows 1 to 10,000, each asked for as the row after the one before.
DmiErrorStatus ReadWhole(const Served &s) {
    dmi::bench::TableWalk table(s.small, kSmall, kSmallRows);
    return table.Read(s.handle, [](DmiMultiRowData *reply) { dmi::FreeReply(reply); });
}

void GetMultiple(benchmark::State &state, bool before) {
    const Served &s = Which(before);
    if (!s.handle || s.small == 0) return state.SkipWithError("no such table");
    dmi::bench::TableWalk table(s.small, kSmall, kSmallRows);
    for (auto _ : state)
        if (table.Read(s.handle, [](DmiMultiRowData *reply) { dmi::FreeReply(reply); }) != 0) state.SkipWithError("DmiGetMultiple failed");
    state.SetItemsProcessed(state.iterations());
}

void RawTransfer(benchmark::State &state) {
    static const std::pair<long, long> octets = dmi::bench::OctetsOf(*Both().after.provider, [] { return ReadWhole(Both().after); });
    if (octets.first <= 0 || octets.second <= 0) return state.SkipWithError("octets not counted");
    static dmi::bench::RawPingPongServer server(std::size_t(octets.first), std::size_t(octets.second));
    int fd = server.Connect();
    std::vector<std::uint8_t> buf(std::size_t(std::max(octets.first, octets.second)));
    for (auto _ : state)
        if (!dmi::bench::Exactly(fd, buf.data(), octets.first, true) ||
            !dmi::bench::Exactly(fd, buf.data(), octets.second, false))
            state.SkipWithError("raw failed");
    ::close(fd);
    state.counters["request_octets"] = double(octets.first);
    state.counters["reply_octets"] = double(octets.second);
    state.SetItemsProcessed(state.iterations());
}

void Register(bool withBefore) {
    for (int rep = 0; rep < 3; ++rep) {
        for (bool before : {false, true}) {
            if (before && !withBefore) continue;
            const std::string who = before ? "before/" : "after/";
            benchmark::RegisterBenchmark((who + "Next10000AtStart").c_str(), NextRow, before, false, false)->MinTime(0.3)->UseRealTime();
            benchmark::RegisterBenchmark((who + "Next10000NearEnd").c_str(), NextRow, before, false, true)->MinTime(0.3)->UseRealTime();
            if (!before) {
                benchmark::RegisterBenchmark((who + "Next100000AtStart").c_str(), NextRow, before, true, false)->MinTime(0.3)->UseRealTime();
                benchmark::RegisterBenchmark((who + "Next100000NearEnd").c_str(), NextRow, before, true, true)->MinTime(0.3)->UseRealTime();
            }
            benchmark::RegisterBenchmark("RawTransfer", RawTransfer)->MinTime(0.3)->UseRealTime();
            benchmark::RegisterBenchmark((who + "GetMultiple10000").c_str(), GetMultiple, before)->Iterations(before ? 2 : 20)->UseRealTime();
        }
    }
}

double Seconds(const dmi::bench::RatioReporter &r, const std::string &name) {
    double rate = r.median(name);
    return rate > 0 ? 1 / rate : 0;
}

// The name google-benchmark gives a run: of a fixed count of iterations, or of a minimum time.
std::string Name(const std::string &bench, int iterations = 0) {
    return bench + (iterations ? "/iterations:" + std::to_string(iterations) : "/min_time:0.300") + "/real_time";
}

void Summarize(const dmi::bench::RatioReporter &r, const std::string &who) {
    auto next = [&](const char *b) { return 1e6 * Seconds(r, Name(who + b)); };
    double s0 = next("Next10000AtStart"), s1 = next("Next10000NearEnd");
    std::printf("%s DMI_NEXT, 10,000 rows: at the start %.1f us, near the end %.1f us, end/start %.2f\n", who.c_str(), s0, s1,
                s0 > 0 ? s1 / s0 : 0);
    if (who == "after/") {
        double l0 = next("Next100000AtStart"), l1 = next("Next100000NearEnd");
        std::printf("%s DMI_NEXT, 100,000 rows: at the start %.1f us, near the end %.1f us, end/start %.2f\n", who.c_str(), l0,
                    l1, l0 > 0 ? l1 / l0 : 0);
    }
    const double raw = Seconds(r, Name("RawTransfer"));
    const double multi = Seconds(r, Name(who + "GetMultiple10000", who == "after/" ? 20 : 2));
    std::printf("%s DmiGetMultiple of 10,000 rows %.2f ms, raw transfer of the same octets %.3f ms, ratio %.1f\n",
                who.c_str(), 1e3 * multi, 1e3 * raw, raw > 0 ? multi / raw : 0);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Both();
    Register(Both().before.handle != nullptr);
    dmi::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Summarize(reporter, "after/");
    if (Both().before.handle) Summarize(reporter, "before/");
    return 0;
}
