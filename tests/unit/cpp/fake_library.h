// A fake of the exported C functions that dmi.hpp calls, for its unit tests: a provider of
// `components` components whose replies share objects between their pointers, as a provider
// may send them, and a record of every call.
#pragma once

#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace dmi::fake {

struct ListCall {
    DmiRequestMode mode;
    DmiUnsigned maxCount;
    DmiId compId;
};

struct Library {
    unsigned components = 5;           // ids 1..components, named "c<id>"
    DmiErrorStatus registerStatus = 0; // what DmiRemoteRegister answers
    unsigned rows = 3;                 // rows of table (1, 2), keyed by attribute 1 = 10, 20, ...
    std::vector<ListCall> listCalls;
    std::vector<std::string> rowRequests; // "mode:key" of each DmiGetMultiple
    int registrations = 0;             // live ones
    std::string registeredAddress;
    DmiErrorStatus startStatus = 0;    // what DmiStartDeliverIndications answers
    DmiIndicationCallbacks callbacks{}; // the table it was given
    int listening = 0;                 // starts less stops
};

// The fake's state, reset by each test.
Library &State();

} // namespace dmi::fake
