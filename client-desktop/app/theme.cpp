#include "theme.h"

#include <QLabel>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vesparo::theme {
namespace {

// Inputs, buttons and combo boxes carry a border in their own colour so that no
// bevel of the underlying Fusion style shows through.
const char* const STYLESHEET_TEMPLATE = R"(QWidget {
    background-color: BG_DEEPEST;
    color: TEXT_MAIN;
    font-family: "Segoe UI", "Inter", sans-serif;
    font-size: 13px;
    outline: none;
}
QMainWindow {
    background-color: BG_DEEPEST;
}
#Sidebar {
    background-color: BG_SIDEBAR;
    border-right: 1px solid BORDER;
}
#ChatPanel {
    background-color: BG_PANEL;
}
#ChatHeader {
    background-color: BG_PANEL;
    border-bottom: 1px solid BORDER;
}
QLineEdit, QTextEdit {
    background-color: BG_INPUT;
    border: 1px solid BG_INPUT;
    border-radius: 4px;
    padding: 8px 10px;
    color: TEXT_MAIN;
}
QLineEdit:focus, QTextEdit:focus {
    border: 1px solid ACCENT;
}
QPushButton {
    background-color: BG_INPUT;
    border: 1px solid BG_INPUT;
    border-radius: 4px;
    padding: 8px 14px;
    color: TEXT_MAIN;
}
QPushButton:hover {
    background-color: BG_HOVER;
    border: 1px solid BG_HOVER;
}
QPushButton:pressed {
    background-color: ACCENT_DIM;
    border: 1px solid ACCENT_DIM;
}
QPushButton:disabled {
    background-color: BG_INPUT;
    color: TEXT_DIM;
}
QPushButton#AccentButton {
    background-color: ACCENT;
    border: 1px solid ACCENT;
    font-weight: 600;
}
QPushButton#AccentButton:hover {
    background-color: ACCENT_BRIGHT;
    border: 1px solid ACCENT_BRIGHT;
}
QPushButton#IconButton {
    background-color: BG_INPUT;
    border: 1px solid BG_INPUT;
    border-radius: 18px;
    min-width: 36px;
    max-width: 36px;
    min-height: 36px;
    max-height: 36px;
    font-size: 15px;
}
QPushButton#IconButton:hover {
    background-color: BG_HOVER;
    border: 1px solid BG_HOVER;
}
QPushButton#IconButton:checked {
    background-color: ACCENT;
    border: 1px solid ACCENT;
}
QListWidget {
    background-color: transparent;
    border: none;
    outline: none;
}
QListWidget::item {
    padding: 8px;
    border-radius: 4px;
    margin: 1px 4px;
    border: none;
}
QListWidget::item:hover {
    background-color: BG_HOVER;
}
QListWidget::item:selected {
    background-color: ACCENT;
    color: white;
}
QScrollBar:vertical {
    background: transparent;
    width: 8px;
    border: none;
}
QScrollBar::handle:vertical {
    background: #4a4d54;
    border-radius: 4px;
    min-height: 24px;
    border: none;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
    border: none;
    background: none;
}
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: none;
}
QLabel#SectionLabel {
    color: TEXT_DIM;
    font-size: 11px;
    font-weight: 700;
    letter-spacing: 0.5px;
    background: transparent;
}
QLabel#PeerName {
    font-size: 15px;
    font-weight: 700;
    background: transparent;
}
QLabel#PeerSub {
    color: TEXT_MUTED;
    font-size: 11px;
    background: transparent;
}
QLabel {
    background: transparent;
}
QDialog {
    background-color: BG_PANEL;
}
QComboBox {
    background-color: BG_INPUT;
    border: 1px solid BG_INPUT;
    border-radius: 4px;
    padding: 6px 10px;
}
QComboBox:hover {
    background-color: BG_HOVER;
    border: 1px solid BG_HOVER;
}
QComboBox::drop-down {
    border: none;
    background: transparent;
    width: 24px;
}
QComboBox::down-arrow {
    width: 10px;
    height: 10px;
}
QComboBox QAbstractItemView {
    background-color: BG_INPUT;
    border: 1px solid BORDER;
    selection-background-color: ACCENT;
    outline: none;
}
QCheckBox {
    background: transparent;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border-radius: 3px;
    background-color: BG_INPUT;
    border: 1px solid #4a4d54;
}
QCheckBox::indicator:checked {
    background-color: ACCENT;
    border: 1px solid ACCENT;
}
QMessageBox {
    background-color: BG_PANEL;
}
QInputDialog {
    background-color: BG_PANEL;
}
)";

QString build_stylesheet() {
    QString sheet = QString::fromUtf8(STYLESHEET_TEMPLATE);
    // Longer names first, so that ACCENT does not eat the start of ACCENT_BRIGHT.
    const std::pair<const char*, const char*> names[] = {
        {"ACCENT_BRIGHT", ACCENT_BRIGHT}, {"ACCENT_DIM", ACCENT_DIM}, {"ACCENT", ACCENT},
        {"BG_DEEPEST", BG_DEEPEST},       {"BG_SIDEBAR", BG_SIDEBAR}, {"BG_PANEL", BG_PANEL},
        {"BG_INPUT", BG_INPUT},           {"BG_HOVER", BG_HOVER},     {"TEXT_MAIN", TEXT_MAIN},
        {"TEXT_MUTED", TEXT_MUTED},       {"TEXT_DIM", TEXT_DIM},     {"BORDER", BORDER},
    };
    for (const auto& [name, value] : names) {
        sheet.replace(QString::fromLatin1(name), QString::fromLatin1(value));
    }
    return sheet;
}

} // namespace

const QString STYLESHEET = build_stylesheet();

QString clipped(const QString& text, int max_chars) {
    if (text.size() <= max_chars) {
        return text;
    }
    qsizetype keep = std::max(max_chars - 1, 0);
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) {
        --keep;
    }
    return text.left(keep) + QChar(0x2026);
}

QString avatar_emoji(const QString& avatar_id) {
    for (const auto& [id, emoji] : AVATAR_EMOJI) {
        if (avatar_id == QLatin1String(id)) {
            return QString::fromUtf8(emoji);
        }
    }
    return QString::fromUtf8(AVATAR_EMOJI[0].second);
}

QString avatar_color(const QString& user_id) {
    // Code points, not UTF-8 or UTF-16 units, so every machine agrees on the colour.
    std::uint64_t sum = 0;
    for (char32_t code_point : user_id.toUcs4()) {
        sum += code_point;
    }
    return QString::fromLatin1(AVATAR_COLORS[sum % AVATAR_COLORS.size()]);
}

QLabel* avatar_widget(const QString& user_id, const QString& avatar_id, int size) {
    auto* label = new QLabel(avatar_emoji(avatar_id));
    label->setAlignment(Qt::AlignCenter);
    label->setFixedSize(size, size);
    // Its own sheet wins over the application's transparent label background.
    label->setStyleSheet(
        QStringLiteral("background-color: %1; border-radius: %2px; font-size: %3px;")
            .arg(avatar_color(user_id))
            .arg(size / 2)
            .arg(size * 55 / 100));
    return label;
}

} // namespace vesparo::theme
