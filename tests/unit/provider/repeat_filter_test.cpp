// A flood of one kind of line is cut to a few and a count; other kinds go through.
#include <gtest/gtest.h>

#include "provider/log.h"
#include "provider/repeat_filter.h"

namespace dmi::provider {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatFilter::Clock;

std::vector<std::string> Texts(const RepeatFilter::Lines &lines) {
    std::vector<std::string> texts;
    for (const auto &[level, text] : lines) texts.push_back(text);
    return texts;
}

TEST(RepeatFilterTest, LinesDifferingOnlyInNumbersAreOneKindCutToABurstThenCounted) {
    RepeatFilter filter({.burst = 3, .window = 10s, .kinds = 100});
    const Clock::time_point t0 = Clock::now();
    std::vector<std::string> written;
    for (int i = 0; i < 10; ++i) {
        for (const std::string &t : Texts(filter.Admit(LogLevel::kInfo, "registered handle " + std::to_string(i * 977) +
                                                                             " for 10.0.0." + std::to_string(i), t0)))
            written.push_back(t);
        if (i == 6)
            for (const std::string &t : Texts(filter.Admit(LogLevel::kWarning, "cannot write the store", t0)))
                written.push_back(t);
    }
    // The same words at another level are another kind.
    for (const std::string &t : Texts(filter.Admit(LogLevel::kWarning, "registered handle 1 for 10.0.0.1", t0)))
        written.push_back(t);
    EXPECT_EQ(written, (std::vector<std::string>{"registered handle 0 for 10.0.0.0", "registered handle 977 for 10.0.0.1",
                                                 "registered handle 1954 for 10.0.0.2", "cannot write the store",
                                                 "registered handle 1 for 10.0.0.1"}));

    // Once the window is over, the count comes first, at the kind's level, then the line.
    const RepeatFilter::Lines later = filter.Admit(LogLevel::kInfo, "registered handle 5 for 10.0.0.5", t0 + 11s);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].first, LogLevel::kInfo);
    EXPECT_EQ(later[0].second, "7 more lines of one kind left out within 10 s, the first: registered handle 2931 for 10.0.0.3");
    EXPECT_EQ(later[1].second, "registered handle 5 for 10.0.0.5");
    EXPECT_TRUE(filter.Flush().empty());
}

TEST(RepeatFilterTest, KindsPastTheBoundShareOneBurst) {
    RepeatFilter filter({.burst = 2, .window = 10s, .kinds = 2});
    const Clock::time_point t0 = Clock::now();
    std::size_t written = 0;
    for (const char *text : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"})
        written += filter.Admit(LogLevel::kInfo, text, t0).size();
    EXPECT_EQ(written, 4u) << "alpha, beta, then two of the kinds that share one count";
    EXPECT_EQ(Texts(filter.Flush()), std::vector<std::string>{"2 more lines of one kind left out within 10 s, the first: epsilon"});
}

TEST(RepeatFilterTest, ALogThatClosesWritesWhatItLeftOut) {
    std::vector<std::string> lines;
    {
        const Log log(LogLevel::kInfo, RepeatLimit{.burst = 1, .window = 1h, .kinds = 10},
                      [&](std::string_view line) { lines.emplace_back(line); });
        for (int i = 0; i < 5; ++i) log(LogLevel::kWarning, "delivery " + std::to_string(i) + " failed");
        log(LogLevel::kDebug, "not written at all");
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "dmi-provider: warning: delivery 0 failed",
                         "dmi-provider: warning: 4 more lines of one kind left out within 3600 s, the first: delivery 1 failed"}));
}

} // namespace
} // namespace dmi::provider
