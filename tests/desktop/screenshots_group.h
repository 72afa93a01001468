#pragma once
#include <QString>

namespace vesparo::test {

// A group conversation in one member's window: texts from three senders with
// their names and avatars, and the notes of members joining and leaving.
bool group_conversation_shot(const QString& dir);

} // namespace vesparo::test
