// The provider's log: one line per event on stderr (the journal under systemd), those below
// the chosen level left out.
#pragma once

#include <string>
#include <string_view>

namespace dmi::provider {

enum class LogLevel { kError, kWarning, kInfo, kDebug };

class Log {
public:
    explicit Log(LogLevel threshold = LogLevel::kInfo) : threshold_(threshold) {}
    bool enabled(LogLevel level) const { return level <= threshold_; }
    void operator()(LogLevel level, std::string_view text) const;

private:
    LogLevel threshold_;
};

} // namespace dmi::provider
