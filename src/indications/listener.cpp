// Start and stop of the listener.
//
// The stop must not wait for the calls in progress while it holds the library lock
// exclusively: a manager routine waiting for the shared lock, or a callback inside a public
// function, would then wait for the stop as the stop waits for them. So the stop does its
// work under the exclusive lock (clear the table, ask the server to stop, unregister) and
// waits for the end of listening and for the running callbacks only after releasing it.
// Starts and stops of application threads are kept apart by a mutex of their own, held for
// the whole run, so no start slips into that wait. A callback's thread never takes that
// mutex and never waits for calls: its stop only asks for the stop, and its start during a
// stop fails as a start on a server that is still stopping.
#include "indications/listener.h"

#include <mutex>
#include <optional>

#include "frame/export.h"
#include "frame/library_lock.h"
#include "frame/status_translation.h"
#include "indications/dispatch.h"
#include "indications/runtime_steps.h"
#include "wire/indication_server.h"

namespace dmi::indications {
namespace {

using frame::MapRpcStatus;

constexpr unsigned kMaxCalls = 10;

std::mutex &StartsAndStops() noexcept {
    static std::mutex mutex;
    return mutex;
}

// The starts-and-stops mutex for an application thread; nothing on a callback's thread.
std::optional<std::unique_lock<std::mutex>> HoldStartsAndStops() {
    if (InsideCallback()) return std::nullopt;
    return std::unique_lock(StartsAndStops());
}

// Asks the server to stop; true when listening will end and can be waited for.
bool RequestStop() noexcept {
    if (Runtime().isServerListening(nullptr) != rpc::RPC_S_OK) return false;
    return Runtime().stopServerListening(nullptr) == rpc::RPC_S_OK;
}

DmiErrorStatus StartListener() noexcept {
    DmiErrorStatus status = MapRpcStatus(Runtime().useAllProtseqs(kMaxCalls, nullptr));
    if (status != 0) return status;
    wire::indication::SetIndicationManager(&TheIndicationManager());
    const rpc::RPC_IF_HANDLE iface = wire::indication::IndicationServerInterface();
    status = RegisterListener(iface, ListenerBindings());
    if (status != 0) return status;
    status = MapRpcStatus(Runtime().listen(1, kMaxCalls, 1));
    if (status != 0) UnregisterListener(iface, ListenerBindings());
    return status;
}

} // namespace

std::atomic<rpc::RPC_BINDING_VECTOR *> &ListenerBindings() noexcept {
    static std::atomic<rpc::RPC_BINDING_VECTOR *> slot{nullptr};
    return slot;
}

DmiErrorStatus RegisterListener(rpc::RPC_IF_HANDLE ifSpec, std::atomic<rpc::RPC_BINDING_VECTOR *> &slot) noexcept {
    rpc::RPC_BINDING_VECTOR *vector = nullptr;
    DmiErrorStatus status = MapRpcStatus(Runtime().inqBindings(&vector));
    if (status != 0) return status;
    status = MapRpcStatus(Runtime().epRegisterNoReplace(ifSpec, vector, nullptr, nullptr));
    if (status == 0) {
        status = MapRpcStatus(Runtime().registerIf(ifSpec, nullptr, nullptr));
        if (status != 0) Runtime().epUnregister(ifSpec, vector, nullptr);
    }
    if (status == 0)
        slot.exchange(vector);
    else
        Runtime().bindingVectorFree(&vector);
    return status;
}

DmiErrorStatus UnregisterListener(rpc::RPC_IF_HANDLE ifSpec, std::atomic<rpc::RPC_BINDING_VECTOR *> &slot) noexcept {
    rpc::RPC_BINDING_VECTOR *vector = slot.exchange(nullptr);
    if (!vector) return 0;
    // An interface that is no longer registered is what this step wants: a stop retrying an
    // earlier clean-up that failed after this step must get past it.
    const rpc::RPC_STATUS unregistered = Runtime().unregisterIf(ifSpec, nullptr, 0);
    DmiErrorStatus status = unregistered == rpc::RPC_S_UNKNOWN_IF ? 0 : MapRpcStatus(unregistered);
    if (status == 0) status = MapRpcStatus(Runtime().epUnregister(ifSpec, vector, nullptr));
    if (status == 0) status = MapRpcStatus(Runtime().bindingVectorFree(&vector));
    if (status != 0) slot.exchange(vector);
    return status;
}

} // namespace dmi::indications

using namespace dmi;
using namespace dmi::indications;

DMI_EXPORT DmiErrorStatus DMI_API DmiStartDeliverIndications(DmiUnsigned, DmiIndicationCallbacks *callbacks) {
    auto serialized = HoldStartsAndStops();
    frame::ExclusiveHold hold;
    DmiErrorStatus status = 0;
    if (!ListenerBindings().load()) status = StartListener();
    if (status == 0 && callbacks) InstallCallbacks(*callbacks);
    return status;
}

DMI_EXPORT DmiErrorStatus DMI_API DmiStopDeliverIndications(DmiUnsigned) {
    auto serialized = HoldStartsAndStops();
    bool stopping = false;
    {
        frame::ExclusiveHold hold;
        ClearCallbacks();
        if (ListenerBindings().load()) {
            stopping = RequestStop();
            UnregisterListener(wire::indication::IndicationServerInterface(), ListenerBindings());
        }
    }
    if (!serialized) return 0;
    if (stopping) Runtime().waitServerListen();
    WaitForRunningCallbacks();
    return 0;
}
