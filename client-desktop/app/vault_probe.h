#pragma once
#include <QString>

namespace vesparo {

// Whether this computer holds a vault for the user ID: the file that a
// non-anonymous session for that ID would unlock (named from its file-name stem).
bool local_vault_exists(const QString& user_id);

} // namespace vesparo
