/*
 * Runs one group command by borrowing the session's hooks for its duration. For create, join and
 * leave, a hook completes a one-shot that request() waits on and prints. Sending has no single
 * answer: send_group follows the delivery state of each member's copy until none is open or time
 * runs out. The exit code sums up the result, and GroupHookRestore then puts the earlier hooks
 * back.
 */
#include "cli_groups.h"

#include <iostream>
#include <set>

#include "cli_output.h"
#include "cli_send.h"
#include "session.h"

namespace vesparo::cli {

namespace {

using ojson = nlohmann::ordered_json;

// Puts the session's group and delivery hooks back on every way out.
struct GroupHookRestore {
    // Must stay the first member: the initializers below copy the current hooks through it, in
    // order of declaration.
    GuiSession& s;
    decltype(SessionHooks::on_group_created) created = s.on_group_created;
    decltype(SessionHooks::on_group_joined) joined = s.on_group_joined;
    decltype(SessionHooks::on_group_left) left = s.on_group_left;
    decltype(SessionHooks::on_error) error = s.on_error;
    decltype(SessionHooks::on_delivery) delivery = s.on_delivery;
    ~GroupHookRestore() {
        s.on_group_created = std::move(created);
        s.on_group_joined = std::move(joined);
        s.on_group_left = std::move(left);
        s.on_error = std::move(error);
        s.on_delivery = std::move(delivery);
    }
};

// A request whose answer is one hook call; the relay's "error" fails it.
QCoro::Task<int> request(GuiSession& s, std::shared_ptr<OneShot<ojson>> answer, QCoro::Task<> sent,
                         std::chrono::milliseconds timeout) {
    // The hook shares ownership of the one-shot, so it stays valid however late an error arrives.
    s.on_error = [answer](const std::string& reason) { answer->fail(reason); };
    // Outside the try block, so an exception from the send itself passes to the caller.
    co_await std::move(sent);
    try {
        print_json(co_await OneShot<ojson>::wait(answer, timeout));
    } catch (const TimeoutError&) {
        std::cerr << "vesparo-cli: the relay did not answer in time" << std::endl;
        co_return 1;
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: " << e.what() << std::endl;
        co_return 1;
    }
    co_return 0;
}

// Waits for every copy's delivery state; one line on standard error per failed member.
QCoro::Task<int> send_group(GuiSession& s, std::string group_id, std::string text,
                            std::shared_ptr<OneShot<bool>> listed,
                            std::chrono::milliseconds timeout) {
    // The wait is skipped when the groups are already known. It has its own timeout, apart from
    // the one for delivery below.
    if (!s.groups_known()) {
        try {
            co_await OneShot<bool>::wait(listed, timeout);
        } catch (const TimeoutError&) {
            std::cerr << "vesparo-cli: the relay did not list our groups in time" << std::endl;
            co_return SEND_EXIT_FAILED;
        }
    }
    auto waiting = std::make_shared<std::set<std::string>>();
    auto failed = std::make_shared<int>(0);
    auto done = std::make_shared<OneShot<bool>>();
    auto updates = std::make_shared<std::vector<DeliveryUpdate>>();
    // The copies' ids are unknown until send_group_text returns, so final states are collected for
    // now. Pending settles nothing and is skipped.
    s.on_delivery = [updates](const DeliveryUpdate& u) {
        if (u.state == DeliveryState::Pending) {
            return;
        }
        updates->push_back(u);
    };
    std::vector<std::string> ids;
    try {
        ids = co_await s.send_group_text(group_id, std::move(text));
    } catch (const std::exception& e) {
        std::cerr << "vesparo-cli: " << e.what() << std::endl;
        co_return SEND_EXIT_FAILED;
    }
    waiting->insert(ids.begin(), ids.end());
    // Updates may have come while the copies were written: they count too.
    auto settle = [waiting, failed, done](const DeliveryUpdate& u) {
        // Ids of other messages, or of a copy already settled, are not in the set; this way each
        // copy counts once.
        if (waiting->erase(u.id) == 0) {
            return;
        }
        if (u.state == DeliveryState::Failed) {
            ++*failed;
            std::cerr << "vesparo-cli: not sent to " << u.peer << ": " << u.reason << std::endl;
        }
        if (waiting->empty()) {
            done->complete(true);
        }
    };
    // No co_await lies between this replay and the new hook below, so no update slips between
    // them.
    for (const DeliveryUpdate& u : *updates) {
        settle(u);
    }
    s.on_delivery = [settle](const DeliveryUpdate& u) {
        if (u.state != DeliveryState::Pending) {
            settle(u);
        }
    };
    // With no copies to send, no update would ever complete the wait.
    if (waiting->empty()) {
        done->complete(true);
    }
    try {
        co_await OneShot<bool>::wait(done, timeout);
    } catch (const TimeoutError&) {
        // With three copies and one still open this prints "(1 of 3 copies)". An open copy decides
        // the exit code, even if another one failed.
        std::cerr << QUEUED_LINE << " (" << waiting->size() << " of " << ids.size() << " copies)"
                  << std::endl;
        co_return SEND_EXIT_QUEUED;
    }
    // A single failed copy makes the whole command fail, though the others were sent.
    co_return *failed == 0 ? SEND_EXIT_SENT : SEND_EXIT_FAILED;
}

} // namespace

bool is_group_command(const std::string& command) {
    return command == "create-group" || command == "join-group" || command == "leave-group" ||
           command == "send-group";
}

ojson group_json(const GroupRecord& g, const std::vector<std::string>& members) {
    return ojson{
        {"id", g.id}, {"name", g.name}, {"invite_token", g.invite_token}, {"members", members}};
}

QCoro::Task<int> run_group_command(GuiSession& s, std::string command, std::string argument,
                                   std::string text, std::shared_ptr<OneShot<bool>> listed,
                                   std::chrono::milliseconds timeout) {
    // Lives in this coroutine's frame. Each branch awaits its work here, so the hooks return only
    // after the command has finished.
    GroupHookRestore restore{s};
    if (command == "send-group") {
        co_return co_await send_group(s, std::move(argument), std::move(text), listed, timeout);
    }
    auto answer = std::make_shared<OneShot<ojson>>();
    if (command == "create-group") {
        s.on_group_created = [answer, &s](const GroupRecord& g) {
            // The hook delivers no member list, so our own id stands as the only member.
            answer->complete(group_json(g, {s.user_id}));
        };
        co_return co_await request(s, answer, s.create_group(argument), timeout);
    }
    if (command == "join-group") {
        s.on_group_joined = [answer](const GroupRecord& g, const std::vector<std::string>& m) {
            answer->complete(group_json(g, m));
        };
        co_return co_await request(s, answer, s.join_group(argument), timeout);
    }
    // Any other command ends up here as a leave, so callers must check is_group_command first.
    s.on_group_left = [answer](const Json& id) {
        answer->complete(ojson{{"group", id}, {"left", true}});
    };
    co_return co_await request(s, answer, s.leave_group(argument), timeout);
}

} // namespace vesparo::cli
