#pragma once
#include "calling_constants.h"

#include <optional>
#include <string>
#include <vector>

namespace vesparo {

// One entry of a device list: the audio library's device index or the camera probe index.
struct DeviceRecord {
    int index = 0;
    std::string name;
    bool operator==(const DeviceRecord&) const = default;
};

// Whether PortAudio initialised and whether OpenCV's capture is usable; looked up
// once, at first use, and fixed afterwards.
bool HAVE_PORTAUDIO();
bool HAVE_OPENCV();
// Looks for PortAudio on the audio job thread: initialising it can take the sound
// system a good part of a second, which a call should not spend on the GUI thread.
void prepare_audio_library();

// Name of the audio library in user-facing lines.
inline constexpr const char* AUDIO_LIBRARY_NAME = "PortAudio";

std::vector<DeviceRecord> list_audio_input_devices();
std::vector<DeviceRecord> list_audio_output_devices();
std::vector<DeviceRecord> list_camera_devices(int max_probe = MAX_PROBE);
std::optional<std::string> default_input_device_name();

// Index of the first output device named exactly `name`; absent for the default device.
std::optional<int> _resolve_device_index(const std::optional<std::string>& name);

// Test-only: pretend a facility is missing (true restores the detected value).
void set_portaudio_enabled_for_testing(bool enabled);
void set_opencv_enabled_for_testing(bool enabled);

} // namespace vesparo
