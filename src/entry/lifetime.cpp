#include "entry/lifetime.h"

#include <atomic>
#include <mutex>

#include "dmi/dmi.h"
#include "frame/export.h"
#include "frame/library_lock.h"
#include "platform/epm/mapper_client.h"
#include "registration/registration_table.h"

namespace dmi::entry {
namespace {

std::int32_t DefaultRuntimeRoutine(void *, std::uint32_t, void *) { return 1; }

std::atomic<RuntimeRoutine> runtimeRoutine{&DefaultRuntimeRoutine};

// Attaches nest: the loader attaches once, and an application that calls the entry point
// itself adds its own attach. Only the last detach takes the lock and the table down, so
// neither is made twice nor destroyed under the other's feet.
std::mutex attachMutex;
int attachCount = 0;

std::int32_t CallRuntime(void *instance, std::uint32_t reason, void *reserved) {
    return runtimeRoutine.load()(instance, reason, reserved);
}

std::int32_t ProcessAttach(void *instance, void *reserved) {
    std::lock_guard guard(attachMutex);
    std::int32_t result = CallRuntime(instance, DLL_PROCESS_ATTACH, reserved);
    if (result == 0) return 0;
    if (attachCount > 0) {
        ++attachCount;
        return result;
    }
    frame::LibraryLock &lock = frame::TheLibraryLock();
    if (lock.mutex == nullptr && !frame::CreateLibraryLock(lock)) return 0;
    DmiErrorStatus status;
    {
        frame::ExclusiveHold hold(lock);
        status = registration::CreateRegistrationTable();
    }
    if (status != 0) return 0;
    // Bindings without an endpoint are completed by the endpoint mapper of their host.
    rpc::epm::InstallEndpointResolver();
    attachCount = 1;
    return result;
}

std::int32_t ProcessDetach(void *instance, void *reserved) {
    std::lock_guard guard(attachMutex);
    if (attachCount > 1) {
        --attachCount;
        return CallRuntime(instance, DLL_PROCESS_DETACH, reserved);
    }
    attachCount = 0;
    frame::LibraryLock &lock = frame::TheLibraryLock();
    {
        frame::ExclusiveHold hold(lock);
        registration::DestroyRegistrationTable();
    }
    frame::DestroyLibraryLock(lock);
    return CallRuntime(instance, DLL_PROCESS_DETACH, reserved);
}

} // namespace

void SetRuntimeRoutine(RuntimeRoutine routine) noexcept {
    runtimeRoutine.store(routine ? routine : &DefaultRuntimeRoutine);
}

int ProcessAttachCount() noexcept {
    std::lock_guard guard(attachMutex);
    return attachCount;
}

} // namespace dmi::entry

DMI_EXPORT std::int32_t DMI_API CliDceDmiMain(void *instance, std::uint32_t reason,
                                              void *reserved) {
    using namespace dmi::entry;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        return ProcessAttach(instance, reserved);
    case DLL_PROCESS_DETACH:
        return ProcessDetach(instance, reserved);
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH:
        return CallRuntime(instance, reason, reserved);
    default:
        return 1;
    }
}
