#include "registration/address_text.h"

#include <cstring>
#include <string_view>

#include "platform/bellwort.h"

namespace dmi::registration {
namespace {

char *CopyPart(std::string_view part, DmiMemDsc dsc, DmiErrorStatus &status) {
    auto *copy = static_cast<char *>(platform::BwAlloc(part.size() + 1, dsc, &status));
    if (copy) {
        std::memcpy(copy, part.data(), part.size());
        copy[part.size()] = '\0';
    }
    return copy;
}

} // namespace

DmiErrorStatus FormatAddressText(const char *networkAddress, const char *endpoint, char **text,
                                 DmiMemDsc dsc) noexcept {
    *text = nullptr;
    std::string_view address = networkAddress ? networkAddress : "";
    std::string_view end = endpoint ? endpoint : "";
    std::size_t length = address.size() + (end.empty() ? 0 : end.size() + 2);
    DmiErrorStatus status = 0;
    auto *out = static_cast<char *>(platform::BwAlloc(length + 1, dsc, &status));
    if (!out) return status;
    char *p = out;
    std::memcpy(p, address.data(), address.size());
    p += address.size();
    if (!end.empty()) {
        *p++ = '[';
        std::memcpy(p, end.data(), end.size());
        p += end.size();
        *p++ = ']';
    }
    *p = '\0';
    *text = out;
    return status;
}

DmiErrorStatus ParseAddressText(char **networkAddress, char **endpoint, const char *text,
                                DmiMemDsc dsc) noexcept {
    *networkAddress = nullptr;
    *endpoint = nullptr;
    std::string_view whole = text;
    std::string_view address = whole;
    std::string_view end;
    std::size_t open = whole.find('[');
    if (open != std::string_view::npos) {
        std::size_t close = whole.find(']', open + 1);
        if (close == whole.size() - 1 && close > open + 1) {
            address = whole.substr(0, open);
            end = whole.substr(open + 1, close - open - 1);
        }
    }

    DmiErrorStatus status = 0;
    if (!address.empty() && !(*networkAddress = CopyPart(address, dsc, status))) return status;
    if (!end.empty() && !(*endpoint = CopyPart(end, dsc, status))) {
        platform::BwFree(*networkAddress, dsc);
        *networkAddress = nullptr;
    }
    return status;
}

} // namespace dmi::registration
