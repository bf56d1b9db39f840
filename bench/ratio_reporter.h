// Prints what the console reporter prints and keeps every run's counters (the rate among
// them), so that a benchmark can report the ratio of the medians of two figures measured
// alternately in one run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dmi::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            for (const auto &[counter, value] : r.counters) {
                values_[{r.benchmark_name(), counter}].push_back(value);
                if (r.run_name.function_name != r.benchmark_name())
                    values_[{r.run_name.function_name, counter}].push_back(value);
            }
        }
    }

    // The median of a counter (the rate unless told) by the full benchmark name, or by the
    // name it was registered under; 0 when none ran.
    double median(const std::string &name, const std::string &counter = "items_per_second") const {
        auto it = values_.find({name, counter});
        if (it == values_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<double>> values_;
};

} // namespace dmi::bench
