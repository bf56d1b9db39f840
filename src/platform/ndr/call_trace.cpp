#include "platform/ndr/call_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace dmi::ndr {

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

void PutLabel(std::ostream &out, bool &first, std::string_view name) {
    out << (first ? "" : ", ") << name << '=';
    first = false;
}

void TraceMessage(std::string_view name, std::uint16_t opnum, std::string_view what,
                  void (*body)(std::ostream &out, const void *context), const void *context) noexcept {
    try {
        std::ostringstream out;
        out << "trace: " << name << ' ' << what << " (opnum " << opnum << "): ";
        body(out, context);
        WriteTrace(out.str());
    } catch (...) {
    }
}

void TraceFailure(std::string_view name, std::uint16_t opnum, std::uint32_t status) noexcept {
    try {
        WriteTrace("trace: " + std::string(name) + " failed (opnum " + std::to_string(opnum) +
                   "): rpc status " + std::to_string(status));
    } catch (...) {
    }
}

} // namespace dmi::ndr
