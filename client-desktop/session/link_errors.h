#pragma once
// How a step of signing in at the relay can fail, as the session reports it.
// The sign-in sequence turns these into the user's words.
#include <exception>
#include <string>

#include "error.h"

namespace vesparo {

// What the relay says when the proof of identity does not verify.
inline constexpr char AUTH_FAILED_REASON[] = "authentication failed";
// What a wait learns when the link ends under it.
inline constexpr char LINK_LOST_REASON[] = "the connection to the relay was lost";

// The relay could not be reached (or the link could not be opened).
class RelayUnreachableError : public Error {
public:
    RelayUnreachableError(std::string url, std::string reason)
        : Error("cannot reach the relay at " + url + ": " + reason), url_(std::move(url)),
          reason_(std::move(reason)) {}
    const std::string& url() const { return url_; }
    const std::string& reason() const { return reason_; }

private:
    std::string url_;
    std::string reason_;
};

// The link ended while a reply was awaited.
class LinkLostError : public Error {
public:
    LinkLostError() : Error(LINK_LOST_REASON) {}
};

// The relay refused our proof of identity: the keys here are not the ones it
// has for this user ID.
class AuthRefusedError : public Error {
public:
    AuthRefusedError() : Error(AUTH_FAILED_REASON) {}
};

// The relay answered "register" with an error; what() is its reason.
class RegistrationRefusedError : public Error {
public:
    using Error::Error;
};

// Why a try to open or sign in on a link failed, in words for the link status.
std::string link_failure_reason(const std::exception_ptr& failure);
// Refusals that no retry cures: keys that are not the registered ones, or a
// user ID that someone else holds now.
bool is_refusal(const std::exception_ptr& failure);

} // namespace vesparo
