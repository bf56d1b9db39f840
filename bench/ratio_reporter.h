// Prints what the console reporter prints and keeps every run's rate, so that a benchmark
// can report the ratio of the medians of two figures measured alternately in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace dmi::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const double rate = r.counters.at("items_per_second");
            rates_[r.benchmark_name()].push_back(rate);
            if (r.run_name.function_name != r.benchmark_name()) rates_[r.run_name.function_name].push_back(rate);
        }
    }

    // By the full benchmark name, or by the name it was registered under; 0 when none ran.
    double median(const std::string &name) const {
        auto it = rates_.find(name);
        if (it == rates_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> rates_;
};

} // namespace dmi::bench
