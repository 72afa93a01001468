/*
 * Builds one constant table of function pointers for making a call manager, listing devices and
 * starting tasks, and exports a C function that returns its address. Small adapters give library
 * functions the plain signatures the table's fields need.
 */
#include "call_engine.h"

namespace vesparo {
namespace {

std::unique_ptr<CallManager> make_call_manager(RtcSignalSender send,
                                               CallManager::RemoteTrackHook on_remote_track,
                                               CallManager::CallEndedHook on_call_ended,
                                               CallManager::StateHook on_state_change,
                                               FrameCallback on_video_frame) {
    return std::make_unique<CallManager>(std::move(send), std::move(on_remote_track),
                                         std::move(on_call_ended), std::move(on_state_change),
                                         std::move(on_video_frame));
}

std::vector<DeviceRecord> cameras() {
    return list_camera_devices();
}

// The initialisers follow the field order of CallEngine. Both audio lists have the same type, so
// swapping them would still compile and show speakers as microphones.
const CallEngine ENGINE{make_call_manager, list_audio_input_devices, list_audio_output_devices,
                        cameras,           spawn_call_task,          find_devices};

} // namespace
} // namespace vesparo

// C linkage keeps the symbol unmangled, so that it matches the text in CALL_ENGINE_ENTRY.
extern "C" const vesparo::CallEngine* vesparo_call_engine() {
    return &vesparo::ENGINE;
}
