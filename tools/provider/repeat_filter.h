// Keeps a flood of one kind of log line from burying everything else: past `burst` lines of
// a kind within one `window`, lines of it are counted instead of written, and one line
// tells the count once the window is over. Lines are of one kind when they differ only in
// their numbers, so a line naming another handle or port is no new kind. The first line of
// a kind is always written; beyond `kinds` kinds in one window, the rest share one count.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "provider/log.h"

namespace dmi::provider {

struct RepeatLimit {
    std::size_t burst = 20;
    std::chrono::steady_clock::duration window = std::chrono::seconds(10);
    std::size_t kinds = 1024;
};

class RepeatFilter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatFilter(RepeatLimit limit = {}) : limit_(limit) {}

    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    // What to write for `text` at `now`, in order: the counts of kinds whose window is over,
    // then the text itself unless it is left out.
    Lines Admit(LogLevel level, std::string_view text, Clock::time_point now);
    // The counts still pending, for a log that closes.
    Lines Flush();

private:
    struct Kind {
        LogLevel level;
        Clock::time_point since;
        std::size_t written = 0;
        std::size_t left = 0;
        std::string first; // the first line left out
    };
    static std::string KindOf(LogLevel level, std::string_view text);
    std::pair<LogLevel, std::string> Count(const Kind &kind) const;
    void Sweep(Clock::time_point now, Lines &out);
    void Pass(Kind &kind, std::string_view text, Lines &out) const;

    const RepeatLimit limit_;
    std::unordered_map<std::string, Kind> kinds_;
    Clock::time_point swept_{};
};

} // namespace dmi::provider
