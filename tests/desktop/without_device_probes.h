#pragma once
#include "devices.h"

#include <gtest/gtest.h>

namespace vesparo::test {

inline void set_device_probes_enabled(bool enabled) {
    set_portaudio_enabled_for_testing(enabled);
    set_opencv_enabled_for_testing(enabled);
}

// No audio library and no camera probe: device lists are empty on every machine.
class WithoutDeviceProbes : public testing::Test {
protected:
    static void SetUpTestSuite() { set_device_probes_enabled(false); }
    static void TearDownTestSuite() { set_device_probes_enabled(true); }
};

} // namespace vesparo::test
