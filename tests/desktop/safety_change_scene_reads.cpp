// What alice's window and history show, read back for the checks.
#include "safety_change_scene.h"

#include "conversation_view.h"
#include "history_store.h"
#include "message_bubble.h"
#include "system_note.h"

#include <QLabel>
#include <QListWidget>

namespace vesparo::test {

// Matches on the id stored under Qt::UserRole, because the row's label may carry more than the id.
// Null means bob has no row yet, which verify_bob uses as its wait condition.
QListWidgetItem* SafetyChangeScene::bob_item() const {
    for (int i = 0; i < window->friends_list->count(); ++i) {
        QListWidgetItem* item = window->friends_list->item(i);
        if (item->data(Qt::UserRole).toString() == QString::fromStdString(bob_id)) {
            return item;
        }
    }
    return nullptr;
}

// Widgets that are neither bubbles nor notes are skipped, so positions here can differ from those
// in the view.
std::vector<QString> SafetyChangeScene::shown() const {
    std::vector<QString> out;
    for (int i = 0; i < window->conversation_view->count(); ++i) {
        QWidget* widget = window->conversation_view->widget_at(i);
        if (auto* bubble = qobject_cast<MessageBubble*>(widget)) {
            out.push_back(bubble->text());
        } else if (qobject_cast<SystemNote*>(widget)) {
            // The prefix keeps a note apart from a bubble with the same words.
            out.push_back(QStringLiteral("note:") + widget->findChild<QLabel*>()->text());
        }
    }
    return out;
}

MessageBubble* SafetyChangeScene::bubble_with(const QString& text) const {
    for (int i = 0; i < window->conversation_view->count(); ++i) {
        auto* bubble = qobject_cast<MessageBubble*>(window->conversation_view->widget_at(i));
        if (bubble && bubble->text() == text) {
            return bubble;
        }
    }
    return nullptr;
}

// Gives an empty string when none of the fetched entries, 50 at most, is such a note, so a
// comparison with the expected wording fails.
std::string SafetyChangeScene::stored_change_note() const {
    for (const HistoryEntry& e : alice->history()->latest(bob_id, 50).entries) {
        if (e.note == NoteType::SafetyNumberChanged) {
            return e.text;
        }
    }
    return {};
}

} // namespace vesparo::test
