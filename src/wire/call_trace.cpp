#include "wire/call_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace dmi::wire {

bool TracingCalls() noexcept {
    static const bool tracing = [] {
        const char *value = std::getenv("DMI_TRACE");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return tracing;
}

void WriteTrace(const std::string &line) {
    std::string whole = line + '\n';
    const char *at = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace dmi::wire
