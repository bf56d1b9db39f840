// The library's listener as a peer sees it: starts delivering indications to callbacks that
// print one line each and answer 0x10000 + the indication's handle. Prints
// "tcp ADDRESS" and "ready", then serves until its stdin closes, and stops.
#include <cstdio>
#include <iostream>
#include <string>

#include "dmi/dmi.h"
#include "recording_callbacks.h"

using namespace dmi::indications::test;

int main() {
    if (CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr) != 1) return 1;
    TheSeen().echo = true;
    TheSeen().resultFor = [](DmiUnsigned handle) { return DmiErrorStatus(0x10000 + handle); };
    DmiIndicationCallbacks table = RecordingCallbacks();
    if (DmiErrorStatus s = DmiStartDeliverIndications(0, &table)) {
        std::fprintf(stderr, "start failed: 0x%x\n", s);
        return 1;
    }
    DmiString transport = Str("ncacn_ip_tcp");
    DmiString *address = nullptr;
    if (DmiGetSubscriptionAddress(0, &transport, &address) != 0) return 1;
    std::printf("tcp %s\nready\n", Text(address).c_str());
    std::fflush(stdout);
    std::free(address->body);
    std::free(address);
    for (std::string line; std::getline(std::cin, line);) {
    }
    DmiStopDeliverIndications(0);
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    return 0;
}
