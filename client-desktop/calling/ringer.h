#pragma once
// The ring of an incoming call: a short generated tone, repeated, on the chosen
// speaker through the same output path as a call's audio (AudioPlayback, with
// its stream opened and closed by audio jobs, never on the GUI thread).
#include "audio_playback.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vesparo {

// The ring: RING_TONE_HZ for RING_ON, then silence for RING_OFF, again and again.
inline constexpr int RING_TONE_HZ = 880;
inline constexpr std::chrono::milliseconds RING_ON{400};
inline constexpr std::chrono::milliseconds RING_OFF{1100};
inline constexpr int RING_RATE = 48000;

class Ringer : public QObject {
    Q_OBJECT
public:
    explicit Ringer(QObject* parent = nullptr);
    ~Ringer() override;

    // Starts ringing on `speaker` (the default output when absent); again while
    // ringing does nothing. Without an output device the ring is only logged.    // Starts ringing
    // on `speaker` (the default output when absent); again while ringing does nothing. Without an
    // output device the ring is only logged.
    void start(const std::optional<std::string>& speaker);
    void stop();
    bool ringing() const { return playback_ != nullptr; }

    // One 20 ms block of the ring pattern starting at sample `at` (mono S16).
    static SampleBlock ring_block(std::uint64_t at);

private:
    void top_up();

    std::shared_ptr<AudioPlayback> playback_;
    QTimer feed_;
    std::uint64_t next_sample_ = 0;
};

} // namespace vesparo
