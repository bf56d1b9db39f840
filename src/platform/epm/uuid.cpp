#include "platform/epm/uuid.h"

#include <random>

namespace dmi::rpc::epm {

Uuid randomUuid() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Uuid uuid;
    for (std::size_t i = 0; i < 16; i += 8) {
        std::uint64_t bits = engine();
        for (std::size_t j = 0; j < 8; ++j) uuid.octets[i + j] = static_cast<std::uint8_t>(bits >> (8 * j));
    }
    uuid.octets[7] = static_cast<std::uint8_t>((uuid.octets[7] & 0x0f) | 0x40); // version 4
    uuid.octets[8] = static_cast<std::uint8_t>((uuid.octets[8] & 0x3f) | 0x80); // variant
    return uuid;
}

} // namespace dmi::rpc::epm
