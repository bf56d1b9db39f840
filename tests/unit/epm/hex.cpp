/*
 * Converts between hex text and octets for the wire tables of the tests. Reading skips spaces and
 * newlines and throws on an odd number of digits; writing gives lowercase digits without
 * separators.
 */
#include "hex.h"

#include <stdexcept>
#include <string>

namespace dmi::rpc::epm::test {

std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits.push_back(c);
    if (digits.size() % 2) throw std::invalid_argument("odd hex text");
    for (std::size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const std::vector<std::uint8_t> &octets) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t o : octets) {
        // High half first: 0x4b becomes "4b".
        text.push_back(kDigits[o >> 4]);
        text.push_back(kDigits[o & 0xf]);
    }
    return text;
}

} // namespace dmi::rpc::epm::test
