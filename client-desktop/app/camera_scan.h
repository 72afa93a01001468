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

// A running scan. The OpenCV reader lives in its own library
// (CAMERA_SCAN_LIBRARY), loaded with the first scan, so the client maps OpenCV
// and the media libraries behind it only when the user scans a code.
class CameraScan {
public:
    virtual ~CameraScan() = default;
    // Stops without waiting for the worker, which ends after its current frame;
    // no handler is called afterwards (also on destruction).
    virtual void stop() = 0;
    virtual bool running() const = 0;
};

inline constexpr char CAMERA_SCAN_LIBRARY[] = "libvesparo_camera_scan.so";
inline constexpr char CAMERA_SCAN_ENTRY[] = "vesparo_start_camera_scan";

// `source`: a camera index ("0"), a device path, a video file, an image
// sequence ("frames/%03d.png") or a stream URL. Starts at once. Throws Error
// when the scan library cannot be loaded.
std::unique_ptr<CameraScan> start_camera_scan(const QString& source, CameraScanHandlers handlers);

} // namespace vesparo

// The scan library's entry point; the caller owns the scan.
extern "C" vesparo::CameraScan* vesparo_start_camera_scan(const QString& source,
                                                          vesparo::CameraScanHandlers handlers);
