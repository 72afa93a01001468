#pragma once
#include <stdexcept>
#include <string>

namespace vesparo {

// Base of every failure the client raises; carries the human-readable message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Failures of the primitives and of the ratchet engine.
class CryptoError : public Error {
public:
    using Error::Error;
};

} // namespace vesparo
