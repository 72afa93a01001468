/*
 * Keeps a column of widgets in a scroll area and holds the view steady while widgets come and go.
 * Changes other than clear note an anchor widget first, edit the layout, settle it so that
 * positions are real, then move the scroll bar until the anchor sits where it did. An append may
 * go to the bottom instead. Scroll positions near either end are sent out as signals.
 */
#include "conversation_view.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayoutItem>
#include <QScrollBar>
#include <QVBoxLayout>

namespace vesparo {
namespace {

// Within this many pixels of an end counts as at that end.
constexpr int EDGE_SLACK = 4;

} // namespace

ConversationView::ConversationView(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    column_->addStretch();
    setWidget(content_);
    // The bar also reports moves made by code, so restore and scroll_to_bottom can emit the
    // reached signals before append or a drop returns.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ConversationView::on_scrolled);
}

int ConversationView::count() const {
    // The trailing stretch is not counted: three texts make four layout items and a count of 3.
    return column_->count() - 1;
}

QWidget* ConversationView::widget_at(int index) const {
    return index >= 0 && index < count() ? column_->itemAt(index)->widget() : nullptr;
}

void ConversationView::append(const std::vector<QWidget*>& widgets, Follow follow_mode) {
    // Read before the insert, because the range grows with it and a view that was at the end would
    // no longer look so.
    const bool follow = follow_mode == Follow::IfAtBottom && at_bottom();
    const Anchor kept = anchor(0, 0);
    // Just before the trailing stretch, so texts stack from the top.
    insert(count(), widgets);
    if (follow) {
        scroll_to_bottom();
    } else {
        restore(kept);
    }
}

void ConversationView::prepend(const std::vector<QWidget*>& widgets) {
    const Anchor kept = anchor(0, 0);
    insert(0, widgets);
    restore(kept);
}

void ConversationView::drop_front(int n) {
    // The n widgets about to go cannot serve as anchor. If nothing else is left the anchor is
    // empty and restore does nothing.
    const Anchor kept = anchor(n, 0);
    column_->setEnabled(false);
    for (int i = 0; i < n && count() > 0; ++i) {
        take(0);
    }
    column_->setEnabled(true);
    settle();
    restore(kept);
}

void ConversationView::drop_back(int n) {
    const Anchor kept = anchor(0, n);
    column_->setEnabled(false);
    for (int i = 0; i < n && count() > 0; ++i) {
        take(count() - 1);
    }
    column_->setEnabled(true);
    settle();
    restore(kept);
}

void ConversationView::remove(QWidget* widget) {
    const int index = column_->indexOf(widget);
    // The index equal to count() is the stretch, which has to stay in the layout.
    if (index < 0 || index >= count()) {
        return;
    }
    const Anchor kept = anchor(0, 0);
    take(index);
    settle();
    // When the anchor itself was removed, its old position no longer means anything and the bar is
    // left alone.
    if (kept.widget != widget) {
        restore(kept);
    }
}

void ConversationView::clear() {
    column_->setEnabled(false);
    while (count() > 0) {
        take(0);
    }
    column_->setEnabled(true);
    settle();
}

void ConversationView::insert(int index, const std::vector<QWidget*>& widgets) {
    // Showing a child of a visible widget lays its parent out again at once: with
    // the layout off, a page costs one pass instead of one per text.
    column_->setEnabled(false);
    for (QWidget* widget : widgets) {
        column_->insertWidget(index++, widget);
        widget->show();
    }
    column_->setEnabled(true);
    settle();
}

void ConversationView::take(int index) {
    QLayoutItem* item = column_->takeAt(index);
    if (QWidget* widget = item->widget()) {
        // Taking the item leaves the widget a child of the content, so it is hidden until the
        // event loop deletes it. The late deletion lets a widget be dropped from within its own
        // handler.
        widget->hide();
        widget->deleteLater();
    }
    delete item;
}

bool ConversationView::at_bottom() const {
    const QScrollBar* bar = verticalScrollBar();
    return bar->value() >= bar->maximum() - EDGE_SLACK;
}

void ConversationView::scroll_to_bottom() {
    settle();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ConversationView::settle() {
    column_->activate();
    // The scroll area sizes its widget and range when it handles this request.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

ConversationView::Anchor ConversationView::anchor(int skip_front, int skip_back) const {
    const int top = verticalScrollBar()->value();
    for (int i = skip_front; i < count() - skip_back; ++i) {
        QWidget* widget = widget_at(i);
        if (widget && widget->geometry().bottom() >= top) {
            // With top 100, a widget at y 80 and 50 high has its bottom at 129 and is kept with
            // offset -20. After 300 pixels go in above it, y is 380 and restore scrolls to 400.
            return {widget, widget->y() - top};
        }
    }
    return {};
}

void ConversationView::restore(const Anchor& kept) {
    if (kept.widget) {
        verticalScrollBar()->setValue(kept.widget->y() - kept.offset);
    }
}

void ConversationView::on_scrolled(int value) {
    const QScrollBar* bar = verticalScrollBar();
    // Without a range everything fits and 0 would count as both ends, so neither is reported.
    if (bar->maximum() <= 0) {
        return;
    }
    if (value <= bar->minimum() + EDGE_SLACK) {
        emit reached_top();
    } else if (value >= bar->maximum() - EDGE_SLACK) {
        emit reached_bottom();
    }
}

} // namespace vesparo
