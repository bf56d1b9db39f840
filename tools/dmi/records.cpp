#include "records.h"

#include <cstdlib>

namespace dmi::cli {

RecordSweep::~RecordSweep() {
    for (const void *object : reached_) std::free(const_cast<void *>(object));
}

} // namespace dmi::cli
