/*
 * Checks how the chat widgets look and how text is split around emoji. One group builds bubbles
 * and a system note, then reads their layouts, label properties and exact style strings. Another
 * feeds tables of Unicode sequences to the theme's emoji helpers. The rest apply the
 * application-wide stylesheet, render widgets that were never shown into images and judge the
 * pixels. Since that sheet is shared by the whole process, those tests clear it once the image is
 * taken.
 */
#include "emoji_font.h"
#include "message_bubble.h"
#include "system_note.h"
#include "theme.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <utility>

namespace vesparo {
namespace {

// Null when the widget has no layout or one that is not horizontal.
QHBoxLayout* row_of(QWidget& w) {
    return qobject_cast<QHBoxLayout*>(w.layout());
}

TEST(MessageBubble, OwnTextIsPushedRightWithoutAvatar) {
    MessageBubble bubble(QStringLiteral("me"), QStringLiteral("hi <b>there</b>"), true);
    auto* row = row_of(bubble);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->contentsMargins(), QMargins(4, 2, 4, 2));
    ASSERT_EQ(row->count(), 2);
    // The stretch comes before the label and takes the spare width, which is what pushes an own
    // message to the right.
    EXPECT_NE(row->itemAt(0)->spacerItem(), nullptr);
    auto* label = qobject_cast<QLabel*>(row->itemAt(1)->widget());
    ASSERT_EQ(label, bubble.text_label());
    EXPECT_EQ(label->text(), QStringLiteral("hi <b>there</b>"));
    // Plain text makes the tags in the message appear literally instead of turning "there" bold.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->maximumWidth(), 420);
    EXPECT_EQ(label->styleSheet(),
              QStringLiteral("background-color: #e6394a; color: white; border-radius: 12px; "
                             "padding: 8px 12px;"));
}

// The mirror image of an own message: avatar, label, then the stretch, so the content stays on the
// left.
TEST(MessageBubble, PeerTextHasDefaultAvatarOnSenderColour) {
    MessageBubble bubble(QStringLiteral("a"), QStringLiteral("hello"), false);
    auto* row = row_of(bubble);
    ASSERT_EQ(row->count(), 3);
    auto* avatar = qobject_cast<QLabel*>(row->itemAt(0)->widget());
    ASSERT_NE(avatar, nullptr);
    EXPECT_EQ(avatar->text(), QStringLiteral("\U0001F642"));
    EXPECT_EQ(avatar->maximumSize(), QSize(28, 28));
    // Only the start of the sheet is compared, so later declarations may change without failing
    // the test.
    EXPECT_TRUE(avatar->styleSheet().startsWith(QStringLiteral("background-color: #e67e22;")));
    EXPECT_EQ(row->itemAt(1)->widget(), bubble.text_label());
    EXPECT_NE(row->itemAt(2)->spacerItem(), nullptr);
    EXPECT_TRUE(
        bubble.text_label()->styleSheet().startsWith(QStringLiteral("background-color: #2b2e37;")));
}

TEST(EmojiFont, EmojiOnlyTellsReactionsFromText) {
    // A skin tone modifier or a family joined with U+200D still counts as emoji, and blanks around
    // emoji are ignored. Blanks alone, an empty string and a bare digit do not count.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("\u2764\uFE0F"), true},
        {QStringLiteral("\U0001F44D"), true},
        {QStringLiteral(" \U0001F602 \U0001F602 "), true},
        {QStringLiteral("\U0001F44D\U0001F3FD"), true},
        {QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"), true},
        {QStringLiteral("hi \u2764\uFE0F"), false},
        {QStringLiteral("7"), false},
        {QStringLiteral("   "), false},
        {QString(), false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(theme::emoji_only(text), expected) << text.toStdString();
    }
}

TEST(EmojiFont, RunsSplitEmojiSequencesFromText) {
    using R = theme::TextRun;
    const QString heart = QStringLiteral("\u2764\uFE0F");
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString thumb_tone = QStringLiteral("\U0001F44D\U0001F3FD");
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");
    const QString keycap = QStringLiteral("1\uFE0F\u20E3");
    // Neighbouring emoji share one run: the family and the toned thumb come out as a single entry
    // between "we " and "!". A blank between two emoji is a text run of its own, so flag, blank
    // and keycap give three. A bare U+2764 is emoji even without its selector.
    const std::pair<QString, QList<R>> cases[] = {
        {QString(), {}},
        {QStringLiteral("plain text"), {{QStringLiteral("plain text"), false}}},
        {QStringLiteral("I ") + heart + QStringLiteral(" you"),
         {{QStringLiteral("I "), false}, {heart, true}, {QStringLiteral(" you"), false}}},
        {heart, {{heart, true}}},
        {QStringLiteral("we ") + family + thumb_tone + QStringLiteral("!"),
         {{QStringLiteral("we "), false},
          {family + thumb_tone, true},
          {QStringLiteral("!"), false}}},
        {flag + QStringLiteral(" ") + keycap,
         {{flag, true}, {QStringLiteral(" "), false}, {keycap, true}}},
        // Digits, "(c)" and maths stay text without a selector.
        {QStringLiteral("1 + 2 \u00A9 \u00B0 \u2211"),
         {{QStringLiteral("1 + 2 \u00A9 \u00B0 \u2211"), false}}},
        {QStringLiteral("a\u2764b"),
         {{QStringLiteral("a"), false},
          {QStringLiteral("\u2764"), true},
          {QStringLiteral("b"), false}}},
    };
    for (const auto& [text, expected] : cases) {
        const QList<R> runs = theme::emoji_runs(text);
        EXPECT_EQ(runs, expected) << text.toStdString();
        QString joined;
        for (const R& r : runs) {
            joined += r.text;
        }
        // Joining the runs must give the input back, so a row that expects a lossy split fails
        // too.
        EXPECT_EQ(joined, text);
    }
}

TEST(EmojiFont, RichTextEscapesTheRestAndKeepsBlanks) {
    // An empty result means there is no emoji to style, even if the text holds markup characters.
    EXPECT_TRUE(theme::emoji_rich_text(QStringLiteral("no emoji <b>")).isEmpty());
    const QString html = theme::emoji_rich_text(QStringLiteral("<b>x</b>  &\n\u2764\uFE0F"));
    // The two blanks survive through pre-wrap, the newline becomes a br tag, and only the heart
    // sits in the inner span with the emoji family.
    EXPECT_EQ(html, QStringLiteral("<span style=\"white-space: pre-wrap;\">&lt;b&gt;x&lt;/b&gt;  "
                                   "&amp;<br><span style=\"font-family: 'Noto Color Emoji';\">"
                                   "\u2764\uFE0F</span></span>"));
}

// Share of the image's pixels that are strongly red: colour heart, not the
// white or grey of a monochrome glyph on the peer bubble.
int red_pixels(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The own bubble's #e6394a is (230, 57, 74) and would pass all three limits, so this
            // count only suits peer bubbles. Their #2b2e37 fails on red, and the avatar's #e67e22
            // fails on green with 126.
            count += c.red() > 170 && c.green() < 90 && c.blue() < 110 ? 1 : 0;
        }
    }
    return count;
}

TEST(MessageBubble, EmojiComeInColourFromTheEmojiFamily) {
    ASSERT_TRUE(QFontDatabase::families().contains(QLatin1String(theme::EMOJI_FAMILY)))
        << "install fonts-noto-color-emoji";
    qApp->setStyleSheet(theme::STYLESHEET);
    MessageBubble mixed(QStringLiteral("a"), QStringLiteral("see you \U0001F4DA"), false);
    MessageBubble heart(QStringLiteral("a"), QStringLiteral("\u2764\uFE0F"), false);
    // An own one keeps the emoji family through its delivery states.
    MessageBubble thumb(QStringLiteral("me"), QStringLiteral("\U0001F44D"), true);
    thumb.set_delivery(DeliveryState::Sent, QString());
    // A widget that was never shown gets its stylesheet font only when polished, so this must come
    // before the families are read.
    mixed.text_label()->ensurePolished();
    heart.text_label()->ensurePolished();
    const QStringList mixed_families = mixed.text_label()->font().families();
    const QStringList heart_families = heart.text_label()->font().families();
    heart.resize(heart.sizeHint());
    const QImage image = heart.grab().toImage();
    // Cleared ahead of the ASSERT lines below, since a failing one leaves the test at once and
    // would leave the sheet on for later tests.
    qApp->setStyleSheet(QString());

    // Mixed text keeps the UI families (fontconfig finds emoji they lack).
    ASSERT_FALSE(mixed_families.isEmpty());
    EXPECT_FALSE(mixed_families.contains(QLatin1String(theme::EMOJI_FAMILY)));
    // Emoji alone take the emoji family first, so the heart is not the UI font's.
    ASSERT_FALSE(heart_families.isEmpty());
    EXPECT_EQ(heart_families.first(), QLatin1String(theme::EMOJI_FAMILY));
    EXPECT_EQ(heart.text_label()->font().pixelSize(), 26);
    // The emoji part has to come last in the sheet, where it overrides earlier font declarations.
    EXPECT_TRUE(thumb.text_label()->styleSheet().endsWith(theme::emoji_first_sheet(26)));
    EXPECT_GT(red_pixels(image), 20);
}

// Inside a sentence too the heart comes from the colour family; the label
// still reads as the text, and markup in it stays text.
TEST(MessageBubble, EmojiInsideSentencesComeInColour) {
    ASSERT_TRUE(QFontDatabase::families().contains(QLatin1String(theme::EMOJI_FAMILY)))
        << "install fonts-noto-color-emoji";
    qApp->setStyleSheet(theme::STYLESHEET);
    const QString text = QStringLiteral("see you <b>soon</b> \u2764\uFE0F ok");
    MessageBubble mixed(QStringLiteral("a"), text, false);
    // The control: the same sentence and avatar without the heart must give no red pixel, so the
    // red in the other image can only come from the heart.
    MessageBubble plain(QStringLiteral("a"), QStringLiteral("see you <b>soon</b> ok"), false);
    mixed.resize(mixed.sizeHint());
    plain.resize(plain.sizeHint());
    const QImage image = mixed.grab().toImage();
    const QImage without = plain.grab().toImage();
    qApp->setStyleSheet(QString());

    // The bubble returns the original message, not the HTML its label now holds.
    EXPECT_EQ(mixed.text(), text);
    EXPECT_EQ(mixed.text_label()->textFormat(), Qt::RichText);
    EXPECT_EQ(plain.text_label()->textFormat(), Qt::PlainText);
    EXPECT_GT(red_pixels(image), 20);
    EXPECT_EQ(red_pixels(without), 0);
}

TEST(SystemNote, CentredMutedItalicLine) {
    SystemNote note(QStringLiteral("Session established with bob"));
    auto* label = note.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Session established with bob"));
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label->styleSheet(),
              QStringLiteral("color: #5c6068; font-style: italic; font-size: 11px;"));
}

// The sheet as the application applies it: a disabled button keeps the input
// colour, and a dialog gets the panel colour with transparent labels on it.
TEST(Stylesheet, RendersPanelDialogAndDisabledButton) {
    qApp->setStyleSheet(theme::STYLESHEET);
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    // Blank captions here and on the button keep glyphs away from the centre pixels sampled below.
    auto* label = new QLabel(QStringLiteral("   "));
    label->setMinimumSize(60, 30);
    auto* button = new QPushButton(QStringLiteral("  "));
    button->setEnabled(false);
    button->setMinimumSize(80, 40);
    // The layout hands both widgets to the dialog, which deletes them when it goes out of scope.
    layout->addWidget(label);
    layout->addWidget(button);
    dialog.resize(200, 120);
    // Rendering also lays out the unshown dialog, so the geometry used below is valid only after
    // this.
    const QImage image = dialog.grab().toImage();
    qApp->setStyleSheet(QString());

    EXPECT_EQ(image.pixelColor(2, 2).name(), QStringLiteral("#313338"));
    // The label's geometry is in dialog coordinates, which match image pixels at a device pixel
    // ratio of 1. The dialog's own colour here shows that the label paints no background.
    EXPECT_EQ(image.pixelColor(label->geometry().center()).name(), QStringLiteral("#313338"));
    EXPECT_EQ(image.pixelColor(button->geometry().center()).name(), QStringLiteral("#383a40"));
}

} // namespace
} // namespace vesparo
