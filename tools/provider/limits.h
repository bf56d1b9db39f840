// Bounds on what requests may make the provider hold.
#pragma once

#include <cstddef>

namespace dmi::provider {

struct Limits {
    std::size_t mifBytes = 1 << 20;       // one MIF text
    std::size_t mifErrors = 50;           // error texts of one MIF; parsing stops there
    std::size_t components = 4096;
    std::size_t groupsPerComponent = 1024;
    std::size_t attributesPerGroup = 1024;
    std::size_t rowsPerTable = 10000;
    std::size_t enumItems = 1024;
    std::size_t languagesPerComponent = 64;
};

} // namespace dmi::provider
