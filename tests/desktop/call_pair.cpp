/*
 * Runs two client processes as the two ends of a call and steers them over their standard streams.
 * Commands go in as text lines; output comes back through one merged channel, which read() splits
 * into probe lines and console text. The waiting methods poll those two stores until a match, the
 * time limit or the end of the process. run_call_pair() chains such waits into an ordered script,
 * notes the first step that fails, then shuts both clients down and copies out what they reported.
 */
#include "call_pair.h"

#include "desktop_harness.h"

#include <QCoreApplication>

#include <algorithm>

namespace vesparo::test {

CallClient::CallClient(const std::string& role, const std::string& user, const std::string& peer,
                       const std::string& relay_url, const std::string& pattern,
                       const QStringList& environment) {
    // Must be set before start(), so that standard error arrives through the same readAll() as
    // standard output.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        // Splits at the first '=' so that a value may hold more of them: "A=b=c" gives name "A"
        // and value "b=c". An entry for a name already in the system environment replaces it.
        const auto eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process_.setProcessEnvironment(env);
    QObject::connect(&process_, &QProcess::readyRead, &process_, [this] { read(); });
    process_.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/vesparo-test-call-client"),
        {QString::fromStdString(role), QString::fromStdString(user), QString::fromStdString(peer),
         QString::fromStdString(relay_url), QString::fromStdString(pattern)});
}

CallClient::~CallClient() {
    // The child is killed and waited for while buffered_, lines and console still exist, since the
    // readyRead handler writes to them.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void CallClient::read() {
    buffered_ += process_.readAll().toStdString();
    // Only complete lines are taken. A tail without its newline stays in buffered_ and is joined
    // with the next chunk, so a probe line cut between two reads still comes out whole.
    for (std::size_t nl; (nl = buffered_.find('\n')) != std::string::npos;) {
        const std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        // Standard error shares the channel, and a library's message written in
        // pieces may hold a probe line in its middle.
        const std::size_t at = line.find("@@ ");
        // For "warn@@ ready", the marker is found at 4: "ready" goes to lines and "warn" to
        // console. Without a marker the whole line is console text.
        if (at == std::string::npos) {
            console += line + '\n';
            continue;
        }
        lines.push_back(line.substr(at + 3));
        if (at > 0) {
            console += line.substr(0, at) + '\n';
        }
    }
}

// Reads first, so output already waiting counts even if the readyRead handler has not run yet. The
// search covers everything reported since the start, so an old line matches as well as a new one.
bool CallClient::seen(const std::string& line, bool prefix) {
    read();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return prefix ? l.rfind(line, 0) == 0 : l == line;
    });
}

bool CallClient::wait_for(const std::string& line, std::chrono::milliseconds limit, bool prefix) {
    // The end of the process also stops the wait, so a crashed client does not use up the whole
    // limit. The second seen() then decides the result, and it still finds a line written just
    // before the exit.
    return wait_until(
               [&] { return seen(line, prefix) || process_.state() == QProcess::NotRunning; },
               limit) &&
           seen(line, prefix);
}

bool CallClient::wait_for_console(const std::string& text, std::chrono::milliseconds limit) {
    auto found = [&] {
        read();
        return console.find(text) != std::string::npos;
    };
    return wait_until([&] { return found() || process_.state() == QProcess::NotRunning; }, limit) &&
           found();
}

void CallClient::send(const std::string& command) {
    process_.write((command + "\n").c_str());
}

// A crash gives -1 too, not just a kill after the limit. Both paths read once more, so lines and
// console hold the last output when this returns.
int CallClient::finish(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return process_.state() == QProcess::NotRunning; }, limit)) {
        process_.kill();
        process_.waitForFinished(5000);
        read();
        return -1;
    }
    read();
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

CallPairResult run_call_pair(const std::string& relay_url, const std::string& caller_id,
                             const std::string& callee_id,
                             const std::optional<QString>& screenshot_dir) {
    CallPairResult result;
    CallClient callee("callee", callee_id, caller_id, relay_url, CALLEE_PATTERN);
    // Constructing a CallClient starts its process, so the caller stays empty until the callee has
    // reported "ready" and can receive the offer.
    std::optional<CallClient> caller;
    const std::string connected = "status Connected \u2705";
    const std::string audio_started = "[calling] audio playback started (";

    auto step = [&](const char* name, bool reached) {
        // Keeps the first failure only; a later one would not overwrite it.
        if (!reached && result.failed_step.empty()) {
            result.failed_step = name;
        }
        return reached;
    };
    // Each step only runs while all before it were reached.
    [&] {
        if (!step("callee signed in", callee.wait_for("ready", 30s))) {
            return;
        }
        caller.emplace("caller", caller_id, callee_id, relay_url, CALLER_PATTERN);
        // The || chain evaluates each wait only after the one before it succeeded, so the limits
        // run one after another and a failed step skips the rest.
        if (!step("caller signed in", caller->wait_for("ready", 30s)) ||
            !step("caller window", caller->wait_for("window Call with " + callee_id, 5s)) ||
            !step("callee incoming window",
                  callee.wait_for("window Call with " + caller_id, 20s)) ||
            !step("both connected",
                  caller->wait_for(connected, 30s) && callee.wait_for(connected, 30s)) ||
            !step("video both ways", callee.wait_for("frames ", 15s, true) &&
                                         caller->wait_for("frames ", 15s, true)) ||
            // Each remote track appears once its decoder has output, so the audio
            // may start well after the video on a busy machine.
            !step("audio both ways", callee.wait_for_console(audio_started, 15s) &&
                                         caller->wait_for_console(audio_started, 15s))) {
            return;
        }
        if (screenshot_dir) {
            caller->send("screenshot " + (*screenshot_dir + "/call-caller.png").toStdString());
            callee.send("screenshot " + (*screenshot_dir + "/call-callee.png").toStdString());
            if (!step("screenshots",
                      caller->wait_for("saved", 10s) && callee.wait_for("saved", 10s))) {
                return;
            }
        }
        // The caller's camera off: the callee's picture turns black; on again, it
        // comes back.
        caller->send("camera-off");
        if (!step("camera off seen", callee.wait_for("video dark", 10s))) {
            return;
        }
        caller->send("camera-on");
        if (!step("camera on seen", wait_until(
                                        [&] {
                                            // Called for its side effect: it pulls new output into
                                            // lines, as read() is private. The result is not
                                            // needed.
                                            callee.seen("");
                                            // "video lit" counts only after the first "video
                                            // dark". In "video lit, video dark, video lit" the
                                            // first entry is passed over and the third matches;
                                            // with no dark line the second search starts at the
                                            // end and finds nothing.
                                            const auto dark =
                                                std::find(callee.lines.begin(), callee.lines.end(),
                                                          "video dark");
                                            return std::find(dark, callee.lines.end(),
                                                             "video lit") != callee.lines.end();
                                        },
                                        10s))) {
            return;
        }
        caller->send("hangup");
        if (!step("caller ended",
                  caller->wait_for("closed", 10s) && caller->wait_for("status Call ended", 10s)) ||
            !step("callee ended", callee.wait_for("status Call ended", 40s)) ||
            !step("stalls reported", caller->wait_for("longest stall ", 10s, true) &&
                                         callee.wait_for("longest stall ", 10s, true))) {
            return;
        }
    }();

    // Reached after a failed step as well. Both clients are told to quit before either is waited
    // for, so they can shut down side by side. The pointer is null when the caller was never
    // started.
    for (CallClient* client : {caller ? &*caller : nullptr, &callee}) {
        if (client) {
            client->send("quit");
        }
    }
    if (caller) {
        // finish() has to come before the copies, because its last read() may still add lines.
        // Without a caller, caller_exit keeps its initial -2, which differs from the -1 of a
        // killed or crashed client.
        result.caller_exit = caller->finish(20s);
        result.caller_lines = caller->lines;
        result.caller_console = caller->console;
    }
    result.callee_exit = callee.finish(20s);
    result.callee_lines = callee.lines;
    result.callee_console = callee.console;
    return result;
}

} // namespace vesparo::test
