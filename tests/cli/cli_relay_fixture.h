#pragma once
// A temporary home with the real relay process, and the vesparo-cli processes
// a test started, killed at the end if they are still running.
#include <memory>
#include <vector>

#include <QProcess>

#include "cli_process.h"
#include "session_test_support.h"

namespace vesparo::test {

class CliRelayTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        relay_ = std::make_unique<RelayProcess>(home / "relay.db");
    }
    void TearDown() override {
        for (auto& p : running_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        running_.clear();
        relay_.reset();
        TempHomeTest::TearDown();
    }

    std::unique_ptr<RelayProcess> relay_;
    std::vector<std::unique_ptr<QProcess>> running_;
};

} // namespace vesparo::test
