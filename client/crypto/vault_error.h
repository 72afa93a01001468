#pragma once
#include "error.h"

namespace vesparo {

// Vault and key-wrapping failures that the user is shown as they are.
class VaultError : public Error {
public:
    using Error::Error;
};

} // namespace vesparo
