/*
 * A line below the threshold is dropped before the lock is taken. The others pass under one mutex
 * through the repeat filter, which gives back the lines to write now, each with its own level; the
 * destructor flushes what the filter still holds.
 */
#include "provider/log.h"

#include <cstdio>

#include "provider/repeat_filter.h"

namespace dmi::provider {

Log::Log(LogLevel threshold) : Log(threshold, RepeatLimit{}, nullptr) {}

Log::Log(LogLevel threshold, const RepeatLimit &limit, Sink sink)
    : threshold_(threshold), sink_(std::move(sink)), repeats_(std::make_unique<RepeatFilter>(limit)) {}

Log::~Log() {
    std::lock_guard lock(mutex_);
    for (const auto &[level, text] : repeats_->Flush()) Write(level, text);
}

void Log::Write(LogLevel level, std::string_view text) const {
    static constexpr const char *kNames[] = {"error", "warning", "info", "debug"};
    if (!sink_) {
        // One fprintf per line: stdio locks the stream, so lines of several threads never mix.
        std::fprintf(stderr, "dmi-provider: %s: %.*s\n", kNames[static_cast<int>(level)],
                     static_cast<int>(text.size()), text.data());
        return;
    }
    // Runs with mutex_ held, so a sink must not log through the same Log: it would wait for
    // itself.
    sink_("dmi-provider: " + std::string(kNames[static_cast<int>(level)]) + ": " + std::string(text));
}

void Log::operator()(LogLevel level, std::string_view text) const {
    if (!enabled(level)) return;
    std::lock_guard lock(mutex_);
    for (const auto &[written, line] : repeats_->Admit(level, text, RepeatFilter::Clock::now())) Write(written, line);
}

} // namespace dmi::provider
