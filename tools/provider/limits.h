// Bounds on what requests may make the provider hold. The three largest are settings of
// dmi-provider (--max-mif-bytes, --max-attributes, --max-rows).
#pragma once

#include <cstddef>

namespace dmi::provider {

struct Limits {
    std::size_t mifBytes = 16 << 20;      // one MIF text: room for a table of 100,000 rows
    std::size_t mifErrors = 50;           // error texts of one MIF; parsing stops there
    std::size_t components = 4096;
    std::size_t groupsPerComponent = 1024;
    std::size_t attributesPerGroup = 100000;
    std::size_t rowsPerTable = 100000;
    // Of the provider's own tables (subscriptions, filters): each subscription holds a queue
    // of indications for its subscriber.
    std::size_t subscriptionRows = 10000;
    std::size_t enumItems = 1024;
    std::size_t languagesPerComponent = 64;
};

} // namespace dmi::provider
