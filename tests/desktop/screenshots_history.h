#pragma once
#include <QString>

namespace vesparo::test {

// The main window on a stored history: a long conversation at its newest
// texts, the same scrolled back, unread counts beside contacts, and the
// question before a conversation is deleted.
bool history_shots(const QString& dir);

} // namespace vesparo::test
