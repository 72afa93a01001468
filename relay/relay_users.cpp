// One user whatever form of its ID a request names: new IDs are stored in NFC;
// IDs stored before that keep their form and are also found by their NFC form.
#include "relay_core.h"
#include "user_id.h"

namespace vesparo {

void RelayCore::load_legacy_ids() {
    for (const auto& id : store_->all_user_ids()) {
        std::string n = nfc(id);
        if (n != id)
            legacy_ids_.emplace(std::move(n), id);
    }
}

std::optional<UserRecord> RelayCore::find_user(const std::string& any_form) {
    if (auto u = store_->find_user(any_form))
        return u;
    const std::string n = nfc(any_form);
    if (n != any_form)
        if (auto u = store_->find_user(n))
            return u;
    auto legacy = legacy_ids_.find(n);
    if (legacy != legacy_ids_.end())
        return store_->find_user(legacy->second);
    return std::nullopt;
}

bool RelayCore::same_user(const std::string& a, const std::string& b) const {
    return a == b || nfc(a) == nfc(b);
}

} // namespace vesparo
