#pragma once

namespace vesparo {

// Initialises GStreamer once and checks that every element calls need exists;
// throws Error naming the missing ones.
void ensure_gstreamer();

} // namespace vesparo
