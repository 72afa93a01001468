#include "qr_image.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace vesparo {
namespace {

struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

QImage render_qr(const std::string& text, int module_px) {
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        throw std::runtime_error("the text cannot be drawn as a QR code");
    }
    const int modules = code->width + 2 * QR_QUIET_ZONE_MODULES;
    QImage image(modules * module_px, modules * module_px, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte: the module is dark.
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            const int left = (x + QR_QUIET_ZONE_MODULES) * module_px;
            const int top = (y + QR_QUIET_ZONE_MODULES) * module_px;
            for (int row = top; row < top + module_px; ++row) {
                std::fill_n(image.scanLine(row) + left, module_px, uchar{0});
            }
        }
    }
    return image;
}

cv::Mat grey_frame(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
                 static_cast<size_t>(grey.bytesPerLine()));
    return view.clone();
}

QImage preview_image(const cv::Mat& frame, int max_side) {
    if (frame.empty() || frame.depth() != CV_8U || max_side <= 0) {
        return {};
    }
    cv::Mat rgb;
    switch (frame.channels()) {
    case 1:
        cv::cvtColor(frame, rgb, cv::COLOR_GRAY2RGB);
        break;
    case 3:
        cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
        break;
    case 4:
        cv::cvtColor(frame, rgb, cv::COLOR_BGRA2RGB);
        break;
    default:
        return {};
    }
    const double scale = std::min(1.0, double(max_side) / std::max(rgb.cols, rgb.rows));
    if (scale < 1.0) {
        cv::resize(rgb, rgb, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                  QImage::Format_RGB888)
        .copy();
}

} // namespace vesparo
