#pragma once
#include <functional>

namespace vesparo {

// Opening, starting, stopping and closing an output stream can each take the
// sound system hundreds of milliseconds. They run here, on one thread of their
// own, one after the other in the order posted, so the GUI thread never waits on
// them and the calls for one stream never overlap.
void post_audio_job(std::function<void()> job);

// Runs the jobs still posted and ends the thread; later jobs run on the caller's
// thread. Called at exit before PortAudio is terminated.
void shut_down_audio_jobs();

} // namespace vesparo
