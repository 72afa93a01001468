/*
 * Copies pixels between QImage and cv::Mat, one function for each direction. Both wrap a local
 * buffer in a view that does not own it and return a deep copy, so the result outlives that
 * buffer.
 */
#include "camera_frames.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace vesparo {

cv::Mat grey_frame(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // QImage pads its rows to 4 bytes, so the stride is passed: a width of 5 takes 8 bytes.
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
    // Capped at 1.0 so small frames are not enlarged; 640x480 with max_side 320 gives 0.5, hence
    // 320x240.
    const double scale = std::min(1.0, double(max_side) / std::max(rgb.cols, rgb.rows));
    if (scale < 1.0) {
        cv::resize(rgb, rgb, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                  QImage::Format_RGB888)
        .copy();
}

} // namespace vesparo
