#pragma once
// nlohmann-json reports malformed input with its own exception types; the rest
// of the client expects vesparo::Error, so parsing code runs inside this guard.
#include <utility>

#include <nlohmann/json.hpp>

#include "error.h"

namespace vesparo {

template <class F> decltype(auto) with_json_errors(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

} // namespace vesparo
