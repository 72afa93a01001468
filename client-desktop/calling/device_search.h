#pragma once
// What a call window needs before a call can start: PortAudio's device lists
// (on the audio job thread, where PortAudio runs) and OpenCV's camera probe (on a
// thread of its own), off the GUI thread; GStreamer's plugin check on it.
#include "devices.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesparo {

// Longest wait for the device lists: PortAudio's start-up on a busy sound server
// can take a good part of a second, a stuck one forever.
inline constexpr std::chrono::milliseconds DEVICE_SEARCH_TIMEOUT{5000};

struct DeviceLists {
    std::vector<DeviceRecord> microphones;
    std::vector<DeviceRecord> speakers;
    std::vector<DeviceRecord> cameras;
    // Why calls cannot be made at all (a GStreamer element is missing).
    std::optional<std::string> engine_error;
    // A search that did not finish in time left its lists empty.
    bool timed_out = false;
};

// Never throws; without `with_cameras` the camera probe is skipped.
QCoro::Task<DeviceLists> find_devices(bool with_cameras,
                                      std::chrono::milliseconds timeout = DEVICE_SEARCH_TIMEOUT);

} // namespace vesparo
