#pragma once
// The headless client's group commands: create-group, join-group, leave-group
// and send-group, each a request and a bounded wait for the relay's answer.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "messages.h"
#include "one_shot.h"

namespace vesparo {
class GuiSession;
}

namespace vesparo::cli {

// How long a group request waits for the relay's answer.
inline constexpr std::chrono::seconds GROUP_REPLY_TIMEOUT{10};

bool is_group_command(const std::string& command);

// The group record as create-group and join-group print it.
nlohmann::ordered_json group_json(const GroupRecord& group,
                                  const std::vector<std::string>& members);

// Runs one group command on a signed-in session; `listed` completes once the
// relay listed our groups on this link. Returns the exit code (as send's).
QCoro::Task<int> run_group_command(GuiSession& session, std::string command, std::string argument,
                                   std::string text, std::shared_ptr<OneShot<bool>> listed,
                                   std::chrono::milliseconds timeout);

} // namespace vesparo::cli
