#include "camera_scan.h"

#include "camera_frames.h"
#include "scanned_code.h"

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/wechat_qrcode.hpp>

#include <atomic>
#include <iostream>
#include <mutex>

namespace vesparo {

// Between the scan (GUI thread) and its worker. The receiver lives on the GUI
// thread; the worker posts to it only under the lock, and the scan clears it
// under the lock before letting it go, so nothing is posted to a dead object
// and calls already posted do nothing.
struct ScanShared : std::enable_shared_from_this<ScanShared> {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{true};
    // One preview at a time waits for the GUI; newer frames are not queued behind it.
    std::atomic<bool> preview_waiting{false};
    std::mutex lock;
    QObject* receiver = nullptr;
    CameraScanHandlers handlers;

    bool live() {
        std::lock_guard guard(lock);
        return receiver != nullptr;
    }

    void post(std::function<void(CameraScanHandlers&)> call) {
        std::lock_guard guard(lock);
        if (!receiver) {
            return;
        }
        // The handler may end the scan: the call keeps the state alive meanwhile.
        QMetaObject::invokeMethod(
            receiver,
            [self = shared_from_this(), call = std::move(call)] {
                if (self->live()) {
                    call(self->handlers);
                }
            },
            Qt::QueuedConnection);
    }
};

namespace {

using Shared = ScanShared;

bool open_source(cv::VideoCapture& capture, const std::string& source) {
    bool is_index = !source.empty() && source.size() <= 3;
    for (char c : source) {
        is_index = is_index && c >= '0' && c <= '9';
    }
    return is_index ? capture.open(std::stoi(source)) : capture.open(source);
}

// The frame as grey pixels the detector can afford; empty for a frame to skip.
cv::Mat detector_input(const cv::Mat& frame) {
    if (frame.empty() || frame.depth() != CV_8U ||
        static_cast<long long>(frame.cols) * frame.rows > MAX_SCAN_FRAME_PIXELS) {
        return {};
    }
    cv::Mat grey;
    switch (frame.channels()) {
    case 1:
        grey = frame;
        break;
    case 3:
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        break;
    case 4:
        cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
        break;
    default:
        return {};
    }
    const int side = std::max(grey.cols, grey.rows);
    if (side > MAX_SCAN_FRAME_SIDE) {
        const double scale = double(MAX_SCAN_FRAME_SIDE) / side;
        cv::resize(grey, grey, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    return grey;
}

void end_scan(Shared& shared, ScanEnd end, const QString& why) {
    shared.post([end, why](CameraScanHandlers& h) {
        if (h.on_end) {
            h.on_end(end, why);
        }
    });
}

// One pass over the frames; returns how the scan ended.
std::pair<ScanEnd, QString> scan_frames(Shared& shared, cv::VideoCapture& capture) {
    // Debian's OpenCV builds QRCodeDetector without its decoder (quirc); the
    // contrib reader decodes, with its classic detector (no network models).
    cv::wechat_qrcode::WeChatQRCode reader;
    const auto deadline = std::chrono::steady_clock::now() + MAX_SCAN_TIME;
    int frames = 0;
    for (; frames < MAX_SCAN_FRAMES; ++frames) {
        if (shared.stop) {
            return {ScanEnd::Stopped, {}};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        cv::Mat frame;
        if (!capture.read(frame) || frame.empty()) {
            if (frames == 0) {
                return {ScanEnd::CameraFailed, QStringLiteral("The camera sent no picture.")};
            }
            break;
        }
        if (!shared.preview_waiting.exchange(true)) {
            const QImage preview = preview_image(frame, SCAN_PREVIEW_SIDE);
            shared.post([&shared, preview](CameraScanHandlers& h) {
                shared.preview_waiting = false;
                if (h.on_preview) {
                    h.on_preview(preview);
                }
            });
        }
        const cv::Mat grey = detector_input(frame);
        if (grey.empty()) {
            continue;
        }
        const std::vector<std::string> codes = reader.detectAndDecode(grey);
        if (!codes.empty() && !codes.front().empty()) {
            std::string text = codes.front();
            text.resize(std::min(text.size(), MAX_SCANNED_CODE_BYTES + 1));
            shared.post([text](CameraScanHandlers& h) {
                if (h.on_code) {
                    h.on_code(text);
                }
            });
            return {ScanEnd::CodeRead, {}};
        }
    }
    return {ScanEnd::NoCode, QStringLiteral("No QR code was seen. Hold the other phone's code "
                                            "steady in front of the camera and try again.")};
}

void run_scan(const std::shared_ptr<Shared>& shared, const std::string& source) {
    std::pair<ScanEnd, QString> result;
    try {
        cv::VideoCapture capture;
        if (!open_source(capture, source)) {
            result = {ScanEnd::CameraFailed,
                      QStringLiteral("The camera could not be opened. Check that it is "
                                     "connected and not used by another program.")};
        } else {
            result = scan_frames(*shared, capture);
        }
    } catch (const std::exception& e) {
        std::cout << "[verify] camera scan failed: " << e.what() << std::endl;
        result = {ScanEnd::CameraFailed, QStringLiteral("The camera failed while scanning.")};
    }
    shared->running = false;
    end_scan(*shared, result.first, result.second);
}

} // namespace

class OpenCvCameraScan final : public CameraScan {
public:
    OpenCvCameraScan(const QString& source, CameraScanHandlers handlers)
        : shared_(std::make_shared<Shared>()) {
        shared_->receiver = new QObject;
        shared_->handlers = std::move(handlers);
        // The global pool is waited for when the application ends.
        QThreadPool::globalInstance()->start(
            [shared = shared_, source = source.toStdString()] { run_scan(shared, source); });
    }

    ~OpenCvCameraScan() override {
        stop();
        QObject* receiver = nullptr;
        {
            std::lock_guard guard(shared_->lock);
            std::swap(receiver, shared_->receiver);
        }
        // Not deleted here: a handler running on it may be what ends the scan.
        if (receiver) {
            receiver->deleteLater();
        }
    }

    void stop() override { shared_->stop = true; }
    bool running() const override { return shared_->running; }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace vesparo

extern "C" vesparo::CameraScan* vesparo_start_camera_scan(const QString& source,
                                                          vesparo::CameraScanHandlers handlers) {
    return new vesparo::OpenCvCameraScan(source, std::move(handlers));
}
