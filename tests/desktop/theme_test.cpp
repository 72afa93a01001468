/*
 * Pins down the theme's visible values: the colour derived from a user id, the round avatar label,
 * the emoji table and the application stylesheet. Tables of cases drive the colour and label
 * tests. The stylesheet is split back into rules, whose selectors are compared in full and whose
 * bodies are checked at chosen positions, so a palette or layout change has to be repeated here.
 */
#include "theme.h"

#include <QLabel>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

namespace vesparo::theme {
namespace {

struct ColorCase {
    const char* user_id;
    const char* expected;
};

// GoogleTest finds this by argument type and prints the id for a failing case, not the raw bytes
// of the struct.
void PrintTo(const ColorCase& c, std::ostream* os) {
    *os << '"' << c.user_id << '"';
}

class AvatarColorTest : public testing::TestWithParam<ColorCase> {};

// The colour index is the sum of the id's code points modulo 7. For "abc" that is 97 + 98 + 99 =
// 294, which gives 0; "a" gives 97 % 7 = 6; "Zoë" gives 90 + 111 + 235 = 436, which leaves 2. The
// empty id sums to 0 and takes the first colour.
TEST_P(AvatarColorTest, SumsCodePointsModuloSeven) {
    EXPECT_EQ(avatar_color(QString::fromUtf8(GetParam().user_id)).toStdString(),
              GetParam().expected);
}

// "é" is one code point (233 -> index 2); its two UTF-8 bytes would give index 0.
INSTANTIATE_TEST_SUITE_P(
    Table, AvatarColorTest,
    testing::Values(
        ColorCase{"", "#e6394a"}, ColorCase{"a", "#e67e22"}, ColorCase{"abc", "#e6394a"},
        ColorCase{"\u00e9", "#3ba55d"}, ColorCase{"Zo\u00eb", "#3ba55d"},
        // Beyond the BMP: one code point (128578 % 7 = 2), not two UTF-16 units (index 3).
        ColorCase{"\U0001F642", "#3ba55d"}));

struct SizeCase {
    int size;
    int radius;
    int font;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << "size " << c.size;
}

class AvatarWidgetTest : public testing::TestWithParam<SizeCase> {};

TEST_P(AvatarWidgetTest, RoundFixedLabelOnUserColour) {
    const auto [size, radius, font] = GetParam();
    // The label has no parent to delete it, so the test owns it.
    std::unique_ptr<QLabel> label(
        avatar_widget(QStringLiteral("a"), QStringLiteral("red_fox"), size));
    EXPECT_EQ(label->parent(), nullptr);
    // The emoji follows the avatar id while the background follows the user id: "a" has index 6,
    // hence #e67e22 below.
    EXPECT_EQ(label->text(), QStringLiteral("\U0001F98A"));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    // Equal minimum and maximum sizes are what keep a layout from stretching the circle.
    EXPECT_EQ(label->minimumSize(), QSize(size, size));
    EXPECT_EQ(label->maximumSize(), QSize(size, size));
    EXPECT_EQ(label->styleSheet(),
              QStringLiteral("background-color: #e67e22; border-radius: %1px; font-size: %2px;")
                  .arg(radius)
                  .arg(font));
}

// The radius is half the size, rounded down, so 7 gives 3. The font sizes agree with 55% of the
// size, also cut down: 36 gives 19.8 and so 19, 28 gives 15.4 and so 15, 7 gives 3.85 and so 3.
// The size of 7 would expose rounding up in either value.
INSTANTIATE_TEST_SUITE_P(Sizes, AvatarWidgetTest,
                         testing::Values(SizeCase{36, 18, 19}, SizeCase{28, 14, 15},
                                         SizeCase{40, 20, 22}, SizeCase{7, 3, 3}));

// Leaves out both optional arguments, so a changed default for either one fails here.
TEST(AvatarWidget, DefaultsToDefaultAvatarAndSize36) {
    std::unique_ptr<QLabel> label(avatar_widget(QStringLiteral("abc")));
    EXPECT_EQ(label->text(), QStringLiteral("\U0001F642"));
    EXPECT_EQ(label->maximumSize(), QSize(36, 36));
}

TEST(AvatarEmoji, TableOrderAndFallback) {
    const QStringList ids = {"default",    "red_fox",   "blue_wolf",  "green_frog", "purple_owl",
                             "orange_cat", "teal_bear", "pink_bunny", "yellow_duck"};
    const QStringList emoji = {"\U0001F642", "\U0001F98A", "\U0001F43A", "\U0001F438", "\U0001F989",
                               "\U0001F431", "\U0001F43B", "\U0001F430", "\U0001F986"};
    // An ASSERT, because the loop indexes the table by the nine ids and must not run on a shorter
    // one.
    ASSERT_EQ(AVATAR_EMOJI.size(), 9u);
    for (int i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(QString::fromUtf8(AVATAR_EMOJI[i].first), ids[i]);
        EXPECT_EQ(avatar_emoji(ids[i]), emoji[i]);
    }
    // An unknown id and a null string both fall back to the emoji of "default".
    EXPECT_EQ(avatar_emoji(QStringLiteral("unicorn")), QStringLiteral("\U0001F642"));
    EXPECT_EQ(avatar_emoji(QString()), QStringLiteral("\U0001F642"));
}

TEST(Stylesheet, ThirtyNineRulesInOrderWithPaletteValues) {
    // The order is part of the check, because between equally specific rules Qt lets the later one
    // win. With ":pressed" after ":hover", a button pressed under the pointer gets the pressed
    // look.
    const QStringList selectors = {
        "QWidget",
        "QMainWindow",
        "#Sidebar",
        "#ChatPanel",
        "#ChatHeader",
        "QLineEdit, QTextEdit",
        "QLineEdit:focus, QTextEdit:focus",
        "QPushButton",
        "QPushButton:hover",
        "QPushButton:pressed",
        "QPushButton:disabled",
        "QPushButton#AccentButton",
        "QPushButton#AccentButton:hover",
        "QPushButton#IconButton",
        "QPushButton#IconButton:hover",
        "QPushButton#IconButton:checked",
        "QListWidget",
        "QListWidget::item",
        "QListWidget::item:hover",
        "QListWidget::item:selected",
        "QScrollBar:vertical",
        "QScrollBar::handle:vertical",
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical",
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical",
        "QLabel#SectionLabel",
        "QLabel#PeerName",
        "QLabel#PeerSub",
        "QLabel",
        "QDialog",
        "QComboBox",
        "QComboBox:hover",
        "QComboBox::drop-down",
        "QComboBox::down-arrow",
        "QComboBox QAbstractItemView",
        "QCheckBox",
        "QCheckBox::indicator",
        "QCheckBox::indicator:checked",
        "QMessageBox",
        "QInputDialog",
    };
    QStringList found;
    QStringList bodies;
    // Captures the text before a brace as the selector and the text inside as the body. Excluding
    // braces from both keeps each match to a single flat rule.
    static const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    for (auto it = rule.globalMatch(STYLESHEET); it.hasNext();) {
        const auto m = it.next();
        found << m.captured(1).trimmed();
        // Runs of whitespace become single spaces, so the expected bodies below do not depend on
        // line breaks or indentation in the sheet.
        bodies << m.captured(2).simplified();
    }
    EXPECT_EQ(found, selectors);
    // No palette name may survive the substitution.
    EXPECT_FALSE(STYLESHEET.contains(QRegularExpression(QStringLiteral("[A-Z]+_[A-Z]+"))));
    // The indexing below reaches 33, so a wrong count has to stop the test here. The selector
    // comparison above reports a difference but lets the test go on.
    ASSERT_EQ(bodies.size(), 39);
    EXPECT_EQ(
        bodies[0],
        QStringLiteral("background-color: #1e1f22; color: #f2f3f5; font-family: \"Segoe UI\", "
                       "\"Inter\", sans-serif; font-size: 13px; outline: none;"));
    // The indices are positions in the selector list counted from 0: 12 is the accent button under
    // the pointer, 9 a pressed button and 10 a disabled one. A rule inserted earlier shifts them
    // all.
    EXPECT_EQ(bodies[12], QStringLiteral("background-color: #ff4d5e; border: 1px solid #ff4d5e;"));
    EXPECT_EQ(bodies[9], QStringLiteral("background-color: #8a2a33; border: 1px solid #8a2a33;"));
    EXPECT_EQ(bodies[10], QStringLiteral("background-color: #383a40; color: #6d6f78;"));
    EXPECT_EQ(bodies[26],
              QStringLiteral("color: #96989d; font-size: 11px; background: transparent;"));
    EXPECT_EQ(bodies[33], QStringLiteral("background-color: #383a40; border: 1px solid #1a1b1e; "
                                         "selection-background-color: #e6394a; outline: none;"));
}

} // namespace
} // namespace vesparo::theme
