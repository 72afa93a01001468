#pragma once
// Reads QR codes from a camera off the GUI thread: OpenCV opens the source and
// its QR code reader looks at each frame until a code is read, the frames end,
// the scan is stopped or its limits are reached. Results come back on the
// thread that started the scan, through its event loop.
#include <QImage>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vesparo {

// Frames larger than this on either side are scaled down before detection, so a
// hostile source cannot make one detection arbitrarily slow.
inline constexpr int MAX_SCAN_FRAME_SIDE = 1280;
// Frames with more pixels than this (before scaling) are skipped unread.
inline constexpr long long MAX_SCAN_FRAME_PIXELS = 8192LL * 8192LL;
inline constexpr int MAX_SCAN_FRAMES = 3600;
inline constexpr std::chrono::seconds MAX_SCAN_TIME{120};
// Longest side of the preview frames handed back.
inline constexpr int SCAN_PREVIEW_SIDE = 320;

enum class ScanEnd {
    CodeRead,     // on_code had the text
    NoCode,       // the frames ended or a limit was reached without a code
    CameraFailed, // the source could not be opened or sent no frame
    Stopped,      // stop() or the scan's destruction
};

struct CameraScanHandlers {
    std::function<void(const QImage& frame)> on_preview;
    // The decoded text, cut after MAX_SCANNED_CODE_BYTES + 1 bytes (still hostile).
    std::function<void(const std::string& text)> on_code;
    // Last call; `why` is a sentence for the user (empty for CodeRead and Stopped).
    std::function<void(ScanEnd end, const QString& why)> on_end;
};

class CameraScan {
public:
    // `source`: a camera index ("0"), a device path, a video file, an image
    // sequence ("frames/%03d.png") or a stream URL. Starts at once.
    CameraScan(const QString& source, CameraScanHandlers handlers);
    // Stops without waiting for the worker, which ends after its current frame;
    // no handler is called afterwards.
    ~CameraScan();
    CameraScan(const CameraScan&) = delete;
    CameraScan& operator=(const CameraScan&) = delete;

    void stop();
    bool running() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace vesparo
