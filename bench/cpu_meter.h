// The CPU time a call costs, both sides together: this process's and, for a server in
// another process, that one's too. The 16-thread figures keep every core of the machine busy,
// so that what decides their rate is this time, not the time of one round trip.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace dmi::bench {

// Seconds of CPU the process `pid` has used (user and system, every thread); 0 if unknown.
inline double ProcessCpuSeconds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // After the command: the state, ten fields, then utime and stime.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline double OwnCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Made at the start of a benchmark function, ended after its loop: on the first thread,
// sets the counter cpu_us to the CPU microseconds per call of every thread's calls, this
// process's and `server`'s (when not 0).
class CpuPerCall {
public:
    explicit CpuPerCall(benchmark::State &state, pid_t server = 0)
        : state_(state), server_(server), start_(state.thread_index() == 0 ? Now() : 0) {}
    ~CpuPerCall() {
        if (state_.thread_index() != 0 || state_.iterations() == 0) return;
        state_.counters["cpu_us"] = (Now() - start_) * 1e6 / double(state_.iterations() * state_.threads());
    }
    CpuPerCall(const CpuPerCall &) = delete;
    CpuPerCall &operator=(const CpuPerCall &) = delete;

private:
    double Now() const { return OwnCpuSeconds() + (server_ > 0 ? ProcessCpuSeconds(server_) : 0); }
    benchmark::State &state_;
    pid_t server_;
    double start_;
};

} // namespace dmi::bench
