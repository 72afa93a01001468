// The ring of an incoming call and the muting of what the call sends, in the
// call's manager so that the windows reach them through its virtual members
// (call_engine.h).
#include "call_manager.h"

namespace vesparo {

void CallManager::start_ringing(std::optional<std::string> speaker) {
    if (pc_ || judging_)
        return; // the call was taken already
    if (!ringer_)
        ringer_ = std::make_unique<Ringer>();
    ringer_->start(speaker);
}

void CallManager::stop_ringing() {
    if (ringer_)
        ringer_->stop();
}

bool CallManager::ringing() const {
    return ringer_ && ringer_->ringing();
}

void CallManager::set_microphone_muted(bool muted) {
    microphone_muted_ = muted;
    if (sent_audio_)
        sent_audio_->set_muted(muted);
}

void CallManager::set_camera_muted(bool muted) {
    camera_muted_ = muted;
    if (sent_video_)
        sent_video_->set_muted(muted);
}

} // namespace vesparo
