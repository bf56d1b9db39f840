// Octet strings for wire tables, written as hex text (spaces ignored).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dmi::rpc::epm::test {

std::vector<std::uint8_t> hex(std::string_view text);
std::string toHex(const std::vector<std::uint8_t> &octets);

} // namespace dmi::rpc::epm::test
