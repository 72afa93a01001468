// The dialog's layout and the verified mark; the camera scan is in
// safety_number_dialog_scan.cpp.
#include "safety_number_dialog.h"

#include "camera_scan.h"
#include "qr_image.h"
#include "theme.h"

#include "safety_number.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesparo {
namespace {

constexpr int QR_MODULE_PX = 5;
constexpr int NUMBER_FONT_PX = 19;
constexpr int MIN_WIDTH = 580;
constexpr int GROUPS_PER_LINE = 4;

// "12345 67890 ..." as three lines of four groups.
QString number_lines(const std::string& digits) {
    const QStringList groups =
        QString::fromStdString(format_safety_number(digits)).split(QLatin1Char(' '));
    QStringList lines;
    // Twelve groups give i = 0, 4 and 8, hence three lines; mid simply returns fewer groups if the
    // last line is short.
    for (qsizetype i = 0; i < groups.size(); i += GROUPS_PER_LINE) {
        lines.append(groups.mid(i, GROUPS_PER_LINE).join(QLatin1Char(' ')));
    }
    return lines.join(QLatin1Char('\n'));
}

// Peer IDs and problem texts pass through these labels, so markup in them must stay literal.
QLabel* plain_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// The QR image is rendered before any widget exists, so digits that cannot be encoded make the
// constructor throw instead of leaving a dialog without a code. The body then builds the rows from
// top to bottom.
SafetyNumberDialog::SafetyNumberDialog(const QString& peer_id_in, const std::string& digits,
                                       bool verified, QWidget* parent)
    : QDialog(parent), peer_id(peer_id_in), digits_(digits), verified_(verified),
      qr_image_(render_qr(safety_number_qr_text(digits), QR_MODULE_PX)) {
    setWindowTitle(QStringLiteral("Verify safety number"));
    setMinimumWidth(MIN_WIDTH);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    // Both %1 places in the sentence below are filled by the single arg call, so the clipped ID
    // appears twice.
    const QString peer = theme::clipped(peer_id, MAX_SHOWN_PEER_CHARS);
    column->addWidget(plain_label(
        QStringLiteral("Compare these numbers with the ones %1 sees, in person or on a call, "
                       "or scan each other's code. If they are the same, your conversation "
                       "is end-to-end encrypted with %1's real keys.")
            .arg(peer)));
    // Left empty here; show_verified_state fills in the text and colour at the end of the
    // constructor.
    verified_label = plain_label(QString());
    column->addWidget(verified_label);
    column->addLayout(build_number_row());
    column->addWidget(build_scan_box());
    problem_label = plain_label(QString());
    problem_label->setStyleSheet(
        QStringLiteral("color: %1;").arg(QLatin1String(theme::ERROR_TEXT)));
    // Takes no room until show_problem is called.
    problem_label->hide();
    column->addWidget(problem_label);
    column->addLayout(build_buttons());
    // Must come after build_buttons, because it uses mark_button and clear_button as well as
    // verified_label.
    show_verified_state();
}

// Defined here and not in the header, where CameraScan is only declared: destroying the unique_ptr
// needs the complete type from camera_scan.h.
SafetyNumberDialog::~SafetyNumberDialog() = default;

QBoxLayout* SafetyNumberDialog::build_number_row() {
    auto* row = new QHBoxLayout;
    number_label = new QLabel(number_lines(digits_));
    number_label->setObjectName(QStringLiteral("SafetyNumber"));
    number_label->setTextFormat(Qt::PlainText);
    // The fixed-width system font keeps the digit groups of the three lines aligned in columns,
    // which makes them easier to compare by eye.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(NUMBER_FONT_PX);
    number_label->setFont(mono);
    // The application sheet sets every widget's font; this one stays monospace.
    number_label->setStyleSheet(QStringLiteral("font-family: \"%1\", monospace; font-size: %2px;")
                                    .arg(mono.family())
                                    .arg(NUMBER_FONT_PX));
    number_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    number_label->setCursor(Qt::IBeamCursor);
    row->addWidget(number_label, 1, Qt::AlignVCenter);
    qr_label = new QLabel;
    qr_label->setPixmap(QPixmap::fromImage(qr_image_));
    // Pinned to the image's own size, so the layout cannot squeeze the label and cut off modules
    // or the quiet zone.
    qr_label->setFixedSize(qr_image_.size());
    qr_label->setToolTip(QStringLiteral("Let the other side scan this code"));
    row->addWidget(qr_label, 0, Qt::AlignVCenter);
    return row;
}

QBoxLayout* SafetyNumberDialog::build_buttons() {
    auto* row = new QHBoxLayout;
    mark_button = new QPushButton(QStringLiteral("Mark as verified"));
    mark_button->setObjectName(QStringLiteral("AccentButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise. Turning it off here and on
    // the clear and scan buttons keeps Enter from changing the mark or starting the camera; Close
    // keeps the default.
    mark_button->setAutoDefault(false);
    // The click only reports the wish. verified_ and the buttons stay as they are until the owner
    // calls set_verified, so the dialog never shows a mark that was not stored.
    connect(mark_button, &QPushButton::clicked, this,
            [this] { emit verification_requested(true); });
    clear_button = new QPushButton(QStringLiteral("Clear verification"));
    clear_button->setAutoDefault(false);
    connect(clear_button, &QPushButton::clicked, this,
            [this] { emit verification_requested(false); });
    auto* close_button = new QPushButton(QStringLiteral("Close"));
    connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(mark_button);
    row->addWidget(clear_button);
    row->addStretch();
    row->addWidget(close_button);
    return row;
}

// The only place that changes verified_ after construction. A problem shown for an earlier attempt
// is hidden, since this answer replaces it.
void SafetyNumberDialog::set_verified(bool verified) {
    verified_ = verified;
    problem_label->hide();
    show_verified_state();
}

// Leaves verified_ and the buttons alone: after a failed store the dialog still shows the old
// state and the user can try again.
void SafetyNumberDialog::show_problem(const QString& text) {
    problem_label->setText(text);
    problem_label->show();
}

void SafetyNumberDialog::show_verified_state() {
    const QString peer = theme::clipped(peer_id, MAX_SHOWN_PEER_CHARS);
    // Text, colour and buttons all follow verified_. For an unverified peer the label is muted and
    // only "Mark as verified" is visible; once verified, only "Clear verification" is.
    if (verified_) {
        verified_label->setText(QStringLiteral("\u2714 You have verified %1.").arg(peer));
        verified_label->setStyleSheet(
            QStringLiteral("color: %1; font-weight: bold;").arg(QLatin1String(theme::ONLINE)));
    } else {
        verified_label->setText(QStringLiteral("%1 is not verified.").arg(peer));
        verified_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(QLatin1String(theme::TEXT_MUTED)));
    }
    // Only the choice that changes something is offered.
    mark_button->setEnabled(!verified_);
    mark_button->setVisible(!verified_);
    clear_button->setEnabled(verified_);
    clear_button->setVisible(verified_);
}

} // namespace vesparo
