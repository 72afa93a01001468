// "Scan with camera": the other side's code read from camera frames and judged
// against our own number.
#include "safety_number_dialog.h"

#include "camera_scan.h"
#include "theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>

namespace vesparo {
namespace {

// Used by start_scan when no camera source was set.
const QString DEFAULT_CAMERA = QStringLiteral("0");

} // namespace

// Builds the panel in its idle state, with the preview hidden and a hint in the detail label. The
// box has no parent yet; the constructor's layout takes it over.
QFrame* SafetyNumberDialog::build_scan_box() {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("ScanPanel"));
    box->setStyleSheet(
        QStringLiteral("QFrame#ScanPanel { background-color: %1; border-radius: 6px; }")
            .arg(QLatin1String(theme::BG_SIDEBAR)));
    auto* row = new QHBoxLayout(box);
    auto* column = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("THEIR CODE"));
    title->setObjectName(QStringLiteral("SectionLabel"));
    column->addWidget(title);
    scan_button = new QPushButton(QStringLiteral("Scan with camera"));
    scan_button->setAutoDefault(false);
    // One button both starts and stops. It asks scanning() instead of keeping a flag of its own,
    // so a scan that ended by itself is followed by a fresh start.
    connect(scan_button, &QPushButton::clicked, this, [this] {
        if (scanning()) {
            stop_scan();
        } else {
            start_scan();
        }
    });
    column->addWidget(scan_button, 0, Qt::AlignLeft);
    scan_result_label = new QLabel;
    scan_result_label->setTextFormat(Qt::PlainText);
    column->addWidget(scan_result_label);
    scan_detail_label =
        new QLabel(QStringLiteral("Point the camera at the code on the other side's screen."));
    scan_detail_label->setTextFormat(Qt::PlainText);
    scan_detail_label->setWordWrap(true);
    column->addWidget(scan_detail_label);
    column->addStretch();
    row->addLayout(column, 1);
    preview_label = new QLabel;
    // Half the side by three eighths of it is a 4:3 box: a side of 640 would give 320 by 240. The
    // size is fixed so that frames of other shapes do not move the layout.
    preview_label->setFixedSize(SCAN_PREVIEW_SIDE / 2, SCAN_PREVIEW_SIDE * 3 / 8);
    preview_label->setAlignment(Qt::AlignCenter);
    preview_label->hide();
    row->addWidget(preview_label);
    return box;
}

// scan_ is null before the first scan and stays set after one has ended, so both checks are
// needed.
bool SafetyNumberDialog::scanning() const {
    return scan_ && scan_->running();
}

void SafetyNumberDialog::start_scan() {
    // The old verdict and headline go first, so an earlier "Match" cannot be taken for the result
    // of this scan.
    verdict_.reset();
    scan_result_label->clear();
    scan_detail_label->setText(QStringLiteral("Looking for a code\u2026"));
    scan_button->setText(QStringLiteral("Stop scanning"));
    preview_label->clear();
    preview_label->show();
    CameraScanHandlers handlers;
    // The frame is scaled to fit inside the label with its proportions kept, so a wide frame
    // leaves bands above and below.
    handlers.on_preview = [this](const QImage& frame) {
        preview_label->setPixmap(QPixmap::fromImage(frame).scaled(
            preview_label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    };
    handlers.on_code = [this](const std::string& text) { show_code(text); };
    handlers.on_end = [this](ScanEnd end, const QString& why) { scan_ended(end, why); };
    try {
        scan_ = start_camera_scan(camera_source_.isEmpty() ? DEFAULT_CAMERA : camera_source_,
                                  std::move(handlers));
    } catch (const std::exception& e) {
        std::cout << "[verify] " << e.what() << std::endl;
        // A failed start takes the same way out as a camera failure, which restores the button
        // text and hides the preview again.
        scan_ended(ScanEnd::CameraFailed, QStringLiteral("Scanning is not available here."));
    }
}

// Leaves the widgets alone; they return to idle in scan_ended. Does nothing before the first scan.
void SafetyNumberDialog::stop_scan() {
    if (scan_) {
        scan_->stop();
    }
}

// A match is only displayed. It neither changes verified_ nor emits verification_requested, so the
// user still has to press "Mark as verified".
void SafetyNumberDialog::show_code(const std::string& text) {
    verdict_ = judge_scanned_code(text, digits_);
    if (verdict_->matches()) {
        show_scan_result(QStringLiteral("Match"), QStringLiteral("Both sides see the same number."),
                         theme::ONLINE);
    } else {
        show_scan_result(QStringLiteral("Does not match"), QString::fromStdString(verdict_->reason),
                         theme::ERROR_TEXT);
    }
}

void SafetyNumberDialog::scan_ended(ScanEnd end, const QString& why) {
    scan_button->setText(QStringLiteral("Scan with camera"));
    preview_label->hide();
    switch (end) {
    // Keeps the headline and reason that show_code has put in the labels.
    case ScanEnd::CodeRead:
        break;
    case ScanEnd::Stopped:
        scan_detail_label->setText(QStringLiteral("Scanning stopped."));
        break;
    case ScanEnd::NoCode:
    case ScanEnd::CameraFailed:
        // No verdict was reached, so the headline stays empty and only the reason is shown.
        show_scan_result(QString(), why, theme::WARNING);
        break;
    }
}

void SafetyNumberDialog::show_scan_result(const QString& headline, const QString& detail,
                                          const char* colour) {
    scan_result_label->setText(headline);
    scan_result_label->setStyleSheet(
        QStringLiteral("color: %1; font-size: 16px; font-weight: bold;")
            .arg(QLatin1String(colour)));
    // An empty headline hides its label, so no blank line is left above the detail.
    scan_result_label->setVisible(!headline.isEmpty());
    scan_detail_label->setText(detail);
}

} // namespace vesparo
