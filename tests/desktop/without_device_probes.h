#pragma once
#include "devices.h"

#include <gtest/gtest.h>

namespace vesparo::test {

// No audio library and no camera probe: device lists are empty on every machine.
class WithoutDeviceProbes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        set_portaudio_enabled_for_testing(false);
        set_opencv_enabled_for_testing(false);
    }
    static void TearDownTestSuite() {
        set_portaudio_enabled_for_testing(true);
        set_opencv_enabled_for_testing(true);
    }
};

} // namespace vesparo::test
