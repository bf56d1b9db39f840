// Callbacks that record each indication as one line of text, for tests and the interop
// driver: "component- HANDLE ADDRESS,RPC,TRANSPORT COMPID" and the like.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dmi/dmi.h"

namespace dmi::indications::test {

// What the recording callbacks saw, one line an indication.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::atomic<DmiErrorStatus> result{0};
    // Runs inside every callback before it records; may block.
    std::function<void(DmiUnsigned handle, DmiId compId)> during;
    // When set, gives the result in place of `result`.
    std::function<DmiErrorStatus(DmiUnsigned handle)> resultFor;
    bool echo = false; // print each line to stdout as it is recorded

    void Add(std::string line);
    std::vector<std::string> Take();
};
Seen &TheSeen();

// Every slot filled with a recorder that prints its parameters.
DmiIndicationCallbacks RecordingCallbacks();
// Only DmiComponentDeleted, printing "other" instead: tells two tables apart.
DmiIndicationCallbacks OtherCallbacks();

std::string Text(const DmiString *s);
DmiString Str(const char *text);

} // namespace dmi::indications::test
