#pragma once
// vesparo-cli processes under test (VESPARO_CLI_BIN): started with a HOME of
// the test's, cheap Argon2id limits and a passphrase, and read line by line.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include "event_wait.h"
#include "messages.h"

namespace vesparo::test {

// Where a vesparo-cli process runs: its HOME (another HOME is another
// computer) and the relay it talks to.
struct CliPlace {
    std::filesystem::path home;
    std::string relay_url;
    std::filesystem::path ca_file;
    // Further environment (test switches), name and value.
    std::vector<std::pair<std::string, std::string>> env{};
};

// The passphrase of `user` comes from VESPARO_PASSPHRASE ("pw-" + user), or
// from `stdin_line` when one is given.
inline std::unique_ptr<QProcess>
start_cli(const CliPlace& place, const std::string& user, const char* mode,
          const QStringList& command, const std::optional<std::string>& stdin_line = std::nullopt) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(place.home.string()));
    env.insert("VESPARO_TEST_KDF_LIMITS", "1");
    env.remove("SSL_CERT_FILE");
    for (const auto& [name, value] : place.env) {
        env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    if (stdin_line) {
        env.remove("VESPARO_PASSPHRASE");
    } else {
        env.insert("VESPARO_PASSPHRASE", QString::fromStdString("pw-" + user));
    }
    p->setProcessEnvironment(env);
    QStringList args = {"--relay", QString::fromStdString(place.relay_url),
                        "--ca",    QString::fromStdString(place.ca_file.string()),
                        "--user",  QString::fromStdString(user),
                        mode};
    args += command;
    p->start(VESPARO_CLI_BIN, args);
    EXPECT_TRUE(p->waitForStarted(10000));
    if (stdin_line) {
        p->write(QByteArray::fromStdString(*stdin_line + "\n"));
        p->closeWriteChannel();
    }
    return p;
}

struct CliResult {
    int exit_code;
    std::string out;
    std::string err;
};

inline CliResult finish_cli(QProcess& p,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const bool done = wait_until([&] { return p.state() == QProcess::NotRunning; }, limit);
    EXPECT_TRUE(done) << "vesparo-cli did not exit";
    return {p.exitCode(), p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

// Reads standard error into `err` until it holds `words` (or the process ended).
inline bool wait_for_log(QProcess& p, std::string& err, const std::string& words,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
               [&] {
                   err += p.readAllStandardError().toStdString();
                   return err.find(words) != std::string::npos || p.state() == QProcess::NotRunning;
               },
               limit) &&
           err.find(words) != std::string::npos;
}

// Reads standard output into `out` until a whole line satisfies `pred`.
inline bool read_until(QProcess& p, std::string& out, const std::function<bool(const Json&)>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
            out += p.readAllStandardOutput().toStdString();
            size_t start = 0;
            for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
                const Json line = Json::parse(out.substr(start, end - start), nullptr, false);
                if (!line.is_discarded() && pred(line)) {
                    return true;
                }
            }
            return false;
        },
        limit);
}

inline bool is_link(const Json& line, const char* state) {
    return line.value("event", "") == "link" && line.value("state", "") == state;
}

inline std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        lines.push_back(Json::parse(out.substr(start, end - start)));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// The texts among the whole lines of `out`, in order.
inline std::vector<std::string> received_texts(const std::string& out) {
    std::vector<std::string> texts;
    for (const Json& line : json_lines(out.substr(0, out.rfind('\n')))) {
        if (line.contains("text")) {
            texts.push_back(line.at("text").get<std::string>());
        }
    }
    return texts;
}

// The "link" states of the whole lines of `out`, in order.
inline std::vector<std::string> link_states(const std::string& out) {
    std::vector<std::string> states;
    for (const Json& line : json_lines(out.substr(0, out.rfind('\n')))) {
        if (line.value("event", "") == "link") {
            states.push_back(line.value("state", ""));
        }
    }
    return states;
}

} // namespace vesparo::test
