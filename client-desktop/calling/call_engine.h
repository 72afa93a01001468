#pragma once
// The call engine as the windows reach it: one table of entry points of the
// shared library it is built as (libvesparo_calling.so). GStreamer, FFmpeg,
// PortAudio and OpenCV come with that library, so the desktop client loads it
// only when a call window opens (call_engine_loader.h) and a session without
// calls never maps them. The windows call CallManager through its virtual
// members and the entry points here only, never a symbol of the library.
#include "call_manager.h"
#include "device_search.h"
#include "devices.h"

#include <memory>
#include <string>
#include <vector>

namespace vesparo {

struct CallEngine {
    std::unique_ptr<CallManager> (*make_call_manager)(RtcSignalSender send,
                                                      CallManager::RemoteTrackHook on_remote_track,
                                                      CallManager::CallEndedHook on_call_ended,
                                                      CallManager::StateHook on_state_change,
                                                      FrameCallback on_video_frame);
    std::vector<DeviceRecord> (*audio_input_devices)();
    std::vector<DeviceRecord> (*audio_output_devices)();
    std::vector<DeviceRecord> (*camera_devices)();
    // spawn_call_task.
    void (*spawn)(QCoro::Task<> task, std::string what);
    // find_devices: the lists off the GUI thread.
    QCoro::Task<DeviceLists> (*find_devices)(bool with_cameras, std::chrono::milliseconds timeout);
};

// The library's file name and the name of its entry point.
inline constexpr char CALL_ENGINE_LIBRARY[] = "libvesparo_calling.so";
inline constexpr char CALL_ENGINE_ENTRY[] = "vesparo_call_engine";

} // namespace vesparo

// The table; the same for every call.
extern "C" const vesparo::CallEngine* vesparo_call_engine();
