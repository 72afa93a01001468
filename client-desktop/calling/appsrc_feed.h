#pragma once
// Hands a local track's raw frames to the appsrc of a send branch.
#include "local_track.h"

typedef struct _GstElement GstElement;

namespace vesparo {

// How many bytes of raw frames the appsrc holds (about three frames): whatever
// waits longer, before the connection is up, is stale and would only add delay.
unsigned long long appsrc_capacity(LocalTrack::Kind kind);

// A consumer that pushes every frame into `appsrc` without blocking and sets its
// caps whenever the format changes. It runs on the capture thread; the caller
// keeps `appsrc` alive until the consumer is removed.
LocalTrack::Consumer appsrc_feed(LocalTrack::Kind kind, GstElement* appsrc);

} // namespace vesparo
