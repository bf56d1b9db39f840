#include "indications/runtime_steps.h"

namespace dmi::indications {

RuntimeSteps &Runtime() noexcept {
    static RuntimeSteps steps = kPlatformSteps;
    return steps;
}

} // namespace dmi::indications
