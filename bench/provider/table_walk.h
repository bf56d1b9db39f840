// What the table benchmarks share: a DmiGetMultiple of a whole table, and the octets a
// provider's connections moved.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dmi/dmi.h"
#include "provider/provider_process.h"

namespace dmi::bench {

// Rows 1 to n of a table keyed by one integer, each asked for as the row after the one before.
class TableWalk {
public:
    TableWalk(DmiId comp, DmiId group, int n) : keys_(n), lists_(n), requests_(n) {
        for (int i = 0; i < n; ++i) {
            keys_[i].id = 1;
            keys_[i].data.type = MIF_INTEGER;
            keys_[i].data.value.integer = i;
            lists_[i] = {1, &keys_[i]};
            requests_[i] = {comp, group, DMI_NEXT, &lists_[i], nullptr};
        }
    }
    // `free(reply)` frees the reply, whatever came of the call.
    template <class Free>
    DmiErrorStatus Read(DmiHandle handle, Free free) {
        DmiMultiRowRequest all{DmiUnsigned(requests_.size()), requests_.data()};
        DmiMultiRowData *reply = nullptr;
        DmiErrorStatus status = DmiGetMultiple(handle, &all, &reply);
        if (status == 0 && (reply == nullptr || reply->size != DmiUnsigned(requests_.size())))
            status = DMIERR_ROW_NOT_FOUND;
        free(reply);
        return status;
    }

private:
    std::vector<DmiAttributeData> keys_;
    std::vector<DmiAttributeValues> lists_;
    std::vector<DmiRowRequest> requests_;
};

// Octets sent to and received from `provider` over all of this process's connections to it,
// as the kernel counts them (`ss`, bytes_acked and bytes_received).
inline std::pair<long, long> OctetsSoFar(const Provider &provider) {
    const std::string command = "ss -tinH dst 127.0.0.1:" + provider.port();
    std::pair<long, long> octets{0, 0};
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe) return octets;
    char word[256];
    while (std::fscanf(pipe, "%255s", word) == 1) {
        long value = 0;
        if (std::sscanf(word, "bytes_acked:%ld", &value) == 1) octets.first += value;
        if (std::sscanf(word, "bytes_received:%ld", &value) == 1) octets.second += value;
    }
    ::pclose(pipe);
    return octets;
}

// What one `call()` moves, out and back, measured on its second run (the first opens the
// connection); {0, 0} when it fails.
template <class Call>
std::pair<long, long> OctetsOf(const Provider &provider, Call call) {
    if (call() != 0) return {0, 0};
    auto [sent0, received0] = OctetsSoFar(provider);
    if (call() != 0) return {0, 0};
    auto [sent1, received1] = OctetsSoFar(provider);
    return {sent1 - sent0, received1 - received0};
}

} // namespace dmi::bench
