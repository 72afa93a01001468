#include "vault_probe.h"

#include "session.h"

namespace vesparo {

bool local_vault_exists(const QString& user_id) {
    // A throwaway session: construction touches neither files nor the network.
    const GuiSession probe(user_id.toStdString(), false);
    return probe.has_vault();
}

} // namespace vesparo
