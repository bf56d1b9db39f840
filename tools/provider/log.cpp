#include "provider/log.h"

#include <cstdio>

namespace dmi::provider {

void Log::operator()(LogLevel level, std::string_view text) const {
    if (!enabled(level)) return;
    static constexpr const char *kNames[] = {"error", "warning", "info", "debug"};
    // One fprintf per line: stdio locks the stream, so lines of several threads never mix.
    std::fprintf(stderr, "dmi-provider: %s: %.*s\n", kNames[static_cast<int>(level)], static_cast<int>(text.size()),
                 text.data());
}

} // namespace dmi::provider
