#pragma once
// The headless client's safety-number commands, on this computer's stored pins
// (no relay): "safety-number PEER", "verify PEER", "unverify PEER" and
// "accept PEER".
#include <string>

#include <nlohmann/json.hpp>

namespace vesparo {
class GuiSession;
struct ConversationSafety;
} // namespace vesparo

namespace vesparo::cli {

bool is_safety_command(const std::string& command);

// "no safety number yet: exchange a text with PEER first"
std::string no_safety_number_line(const std::string& peer);

// {"peer":…,"safety_number":"NNNNN …","verified":…}
nlohmann::ordered_json safety_number_line(const std::string& peer,
                                          const ConversationSafety& safety);

// Runs one of the commands for a session whose identity is unlocked; prints its
// JSON line or the reason it failed on standard error; returns the exit code.
int run_safety_command(GuiSession& session, const std::string& command, const std::string& peer);

} // namespace vesparo::cli
