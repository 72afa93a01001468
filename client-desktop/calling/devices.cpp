/*
 * Finds the microphones, speakers and cameras through PortAudio and OpenCV. Each query first asks
 * whether its library is usable and otherwise gives an empty list or no value, so callers need no
 * check of their own. That answer is detected once per process, and the test switches only mask
 * it.
 */
#include "devices.h"

#include "audio_jobs.h"

#include <atomic>
#include <cstdlib>
#include <opencv2/videoio.hpp>
#include <portaudio.h>

namespace vesparo {
namespace {

std::atomic<bool> portaudio_disabled{false};
std::atomic<bool> opencv_disabled{false};

// Runs once, through the static in HAVE_PORTAUDIO, so one successful Pa_Initialize is matched by
// one Pa_Terminate at exit.
bool detect_portaudio() {
    if (Pa_Initialize() != paNoError)
        return false;
    // Terminate at exit so the PulseAudio connection is closed cleanly; streams
    // still being closed by a job go first.
    std::atexit([] {
        shut_down_audio_jobs();
        Pa_Terminate();
    });
    return true;
}

bool detect_opencv() {
    try {
        // Made without a source, the capture opens no camera; this only shows that the library can
        // be used.
        cv::VideoCapture probe;
        return !probe.isOpened();
    } catch (...) {
        // Any failure of the library means it is unusable; nothing to report.
        return false;
    }
}

std::vector<DeviceRecord> list_devices(bool input) {
    std::vector<DeviceRecord> out;
    if (!HAVE_PORTAUDIO())
        return out;
    const int count = Pa_GetDeviceCount();
    // PortAudio reports an error as a negative count.
    if (count < 0)
        return out;
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info)
            return {};
        const int channels = input ? info->maxInputChannels : info->maxOutputChannels;
        // The record keeps PortAudio's own index, not the position in the list: if only devices 1
        // and 4 have outputs, the speakers are listed with indices 1 and 4.
        if (channels > 0)
            out.push_back({i, info->name ? info->name : ""});
    }
    return out;
}

} // namespace

bool HAVE_PORTAUDIO() {
    static const bool available = detect_portaudio();
    return available && !portaudio_disabled;
}

bool HAVE_OPENCV() {
    static const bool available = detect_opencv();
    return available && !opencv_disabled;
}

void prepare_audio_library() {
    // The answer is dropped; the call is made to fill the static that later callers read.
    post_audio_job([] { HAVE_PORTAUDIO(); });
}

void set_portaudio_enabled_for_testing(bool enabled) {
    portaudio_disabled = !enabled;
}
void set_opencv_enabled_for_testing(bool enabled) {
    opencv_disabled = !enabled;
}

std::vector<DeviceRecord> list_audio_input_devices() {
    return list_devices(true);
}
std::vector<DeviceRecord> list_audio_output_devices() {
    return list_devices(false);
}

std::vector<DeviceRecord> list_camera_devices(int max_probe) {
    std::vector<DeviceRecord> out;
    if (!HAVE_OPENCV())
        return out;
    // A gap does not end the search: with cameras at 0 and 2, both are listed.
    for (int i = 0; i < max_probe; ++i) {
        try {
            cv::VideoCapture cap(i);
            if (cap.isOpened()) {
                out.push_back({i, "Camera " + std::to_string(i)});
                cap.release(); // free it for the call's own capture
            }
        } catch (const cv::Exception&) {
            // An index that cannot be opened is not a camera; skip it.
            continue;
        }
    }
    return out;
}

std::optional<std::string> default_input_device_name() {
    if (!HAVE_PORTAUDIO())
        return std::nullopt;
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    // No default device is a negative index; a negative count (an error) also ends here, as any
    // valid index exceeds it.
    if (index < 0 || index >= Pa_GetDeviceCount())
        return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info || info->maxInputChannels <= 0 || !info->name)
        return std::nullopt;
    return std::string(info->name);
}

std::optional<int> _resolve_device_index(const std::optional<std::string>& name) {
    if (!HAVE_PORTAUDIO() || !name || name->empty())
        return std::nullopt;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info)
            return std::nullopt;
        // An input of the same name is passed over, since one name can belong to both directions.
        if (info->name && *name == info->name && info->maxOutputChannels > 0)
            return i;
    }
    return std::nullopt;
}

} // namespace vesparo
