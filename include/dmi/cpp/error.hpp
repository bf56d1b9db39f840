// dmi::Error, what every failed call of the C++ layer throws.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dmi/dmi.h"
#include "dmi/dmi_util.h"

namespace dmi {

/// A DMI call that did not succeed: the function, the status it returned and the status's
/// name. Every method of this layer that calls the library throws it on failure; a success
/// with a note (DMIERR_NO_ERROR_MORE_DATA, DMIERR_DEFAULT_LANGUAGE_RETURNED) is a success.
class Error : public std::runtime_error {
public:
    /// `call` names the C function, `details` holds what the provider explained (the errors
    /// of a MIF it refused).
    Error(std::string call, DmiErrorStatus status, std::vector<std::string> details = {})
        : std::runtime_error(Describe(call, status, details)), call_(std::move(call)), status_(status),
          details_(std::move(details)) {}

    /// The status the call returned.
    DmiErrorStatus status() const noexcept { return status_; }
    /// "DMIERR_ROW_NOT_FOUND"; "unknown status" for a value no status has.
    std::string_view name() const noexcept { return NameOf(status_); }
    /// What the status means in a few words; empty for a value no status has.
    std::string_view description() const noexcept {
        const char *text = DmiStatusDescription(status_);
        return text ? text : "";
    }
    /// The C function that failed, e.g. "DmiGetAttribute".
    const std::string &call() const noexcept { return call_; }
    /// The provider's explanations, one a line (the errors of a refused MIF); often empty.
    const std::vector<std::string> &details() const noexcept { return details_; }

    /// The name of any status, "unknown status" for a value no status has.
    static std::string_view NameOf(DmiErrorStatus status) noexcept {
        const char *name = DmiStatusName(status);
        return name ? name : "unknown status";
    }

private:
    static std::string Describe(const std::string &call, DmiErrorStatus status,
                                const std::vector<std::string> &details) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(status));
        std::string text = call + " failed: " + std::string(NameOf(status)) + " (" + code + ")";
        if (const char *meaning = DmiStatusDescription(status)) text += ": " + std::string(meaning);
        for (const std::string &detail : details) text += "\n  " + detail;
        return text;
    }

    std::string call_;
    DmiErrorStatus status_;
    std::vector<std::string> details_;
};

namespace detail {

inline void Check(const char *call, DmiErrorStatus status) {
    if (!DmiSucceeded(status)) throw Error(call, status);
}

} // namespace detail
} // namespace dmi
