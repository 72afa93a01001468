#pragma once
#include <QScrollArea>

#include <vector>

class QVBoxLayout;

namespace vesparo {

// The scrolling column of one conversation's texts, top to bottom. It keeps
// what the user reads in place: inserting or dropping widgets above the visible
// texts does not move them, and a text added at the end is followed only when
// the view was already at the bottom. Reaching either end is reported, so that
// the owner can load further texts.
class ConversationView : public QScrollArea {
    Q_OBJECT
public:
    explicit ConversationView(QWidget* parent = nullptr);

    // Message widgets and one trailing stretch.
    QVBoxLayout* column() const { return column_; }
    int count() const;
    QWidget* widget_at(int index) const;

    enum class Follow { IfAtBottom, Never };
    // The view takes ownership of the widgets.
    void append(const std::vector<QWidget*>& widgets, Follow follow = Follow::IfAtBottom);
    void prepend(const std::vector<QWidget*>& widgets);
    void drop_front(int n);
    void drop_back(int n);
    // Drops one widget the view holds (a no-op for any other).
    void remove(QWidget* widget);
    void clear();

    bool at_bottom() const;
    void scroll_to_bottom();
    // Lays the column out now rather than on the next pass, so that sizes and
    // the scroll range are right when a change returns.
    void settle();

signals:
    void reached_top();
    void reached_bottom();

private:
    // The first widget at least partly visible that survives a change, and
    // where it sits in the viewport.
    struct Anchor {
        QWidget* widget = nullptr;
        int offset = 0;
    };
    Anchor anchor(int skip_front, int skip_back) const;
    void restore(const Anchor& anchor);
    void insert(int index, const std::vector<QWidget*>& widgets);
    void take(int index);
    void on_scrolled(int value);

    QWidget* content_;
    QVBoxLayout* column_;
};

} // namespace vesparo
