// The provider's log: one line per event on stderr (the journal under systemd), those below
// the chosen level left out, and floods of one kind of line cut to a count (RepeatFilter).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dmi::provider {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

class RepeatFilter;
struct RepeatLimit;

class Log {
public:
    // Receives each line, without its end of line; the default writes it to stderr.
    using Sink = std::function<void(std::string_view line)>;

    explicit Log(LogLevel threshold = LogLevel::kInfo);
    Log(LogLevel threshold, const RepeatLimit &limit, Sink sink);
    // Writes the counts of what is still left out.
    ~Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    bool enabled(LogLevel level) const { return level <= threshold_; }
    void operator()(LogLevel level, std::string_view text) const;

private:
    void Write(LogLevel level, std::string_view text) const;

    LogLevel threshold_;
    Sink sink_;
    mutable std::mutex mutex_;
    std::unique_ptr<RepeatFilter> repeats_;
};

} // namespace dmi::provider
