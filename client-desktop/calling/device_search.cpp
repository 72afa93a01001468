#include "device_search.h"

#include "audio_jobs.h"
#include "gst_support.h"
#include "off_thread.h"

#include <memory>
#include <utility>

namespace vesparo {
namespace {

struct AudioLists {
    std::vector<DeviceRecord> microphones;
    std::vector<DeviceRecord> speakers;
};

struct EngineProbe {
    std::vector<DeviceRecord> cameras;
};

QCoro::Task<AudioLists> audio_lists(std::chrono::milliseconds timeout) {
    auto shot = std::make_shared<OneShot<AudioLists>>();
    post_audio_job([shot] {
        OneShot<AudioLists>::complete_later(
            shot, AudioLists{list_audio_input_devices(), list_audio_output_devices()});
    });
    co_return co_await OneShot<AudioLists>::wait(shot, timeout);
}

EngineProbe probe_cameras(bool with_cameras) {
    EngineProbe probe;
    if (with_cameras)
        probe.cameras = list_camera_devices();
    return probe;
}

} // namespace

QCoro::Task<DeviceLists> find_devices(bool with_cameras, std::chrono::milliseconds timeout) {
    DeviceLists lists;
    // GStreamer is initialised on the GUI thread, where it always was: initialised
    // on another thread, the calls that followed crashed inside it.
    std::optional<std::string> engine_error;
    try {
        ensure_gstreamer();
    } catch (const std::exception& e) {
        engine_error = e.what();
    }
    // Both start now (tasks run eagerly) and their time-outs run side by side.
    // (No GStreamer warm-up here: a DTLS certificate still being made on this
    // thread when the process exits crashes it.)
    std::function<EngineProbe()> work = [with_cameras] { return probe_cameras(with_cameras); };
    QCoro::Task<EngineProbe> engine = run_off_thread<EngineProbe>(std::move(work), timeout);
    try {
        AudioLists audio = co_await audio_lists(timeout);
        lists.microphones = std::move(audio.microphones);
        lists.speakers = std::move(audio.speakers);
    } catch (const std::exception&) {
        lists.timed_out = true;
    }
    try {
        EngineProbe probe = co_await std::move(engine);
        lists.cameras = std::move(probe.cameras);

    } catch (const std::exception&) {
        lists.timed_out = true;
    }
    lists.engine_error = std::move(engine_error);
    co_return lists;
}

} // namespace vesparo
