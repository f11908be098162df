// Real-time scheduling for a thread of this process: RealtimeKit over the system bus where a desktop
// runs it, else SCHED_FIFO straight from the kernel where the process may (root, or an
// RLIMIT_RTPRIO that allows it), else the thread stays at normal priority.
#pragma once

#include <sys/types.h>

#include <string>

namespace morvane::audio_io {

enum class RealtimeGrant { Rtkit, Fifo, Normal };

struct RealtimeResult {
  RealtimeGrant grant = RealtimeGrant::Normal;
  int priority = 0;  // the SCHED_FIFO priority obtained; 0 at normal priority
  std::string why;   // why each way that was tried failed (empty when the first one worked)
};

// Raises thread `tid` (a kernel thread id of this process) to SCHED_FIFO at `priority` (lowered
// to what RealtimeKit allows). Any thread except an audio thread: it may allocate and waits up to
// about a second for the bus.
RealtimeResult make_thread_realtime(pid_t tid, int priority);
RealtimeResult make_current_thread_realtime(int priority);

// Call once on the main thread before any thread that asks for real time starts. GLib registers
// a type the first time some thread needs it, and a registration on one thread can deadlock
// against the set-up of another type on a second thread (the window's web view sets up many on
// the main thread while the audio threads start and ask RealtimeKit). This registers the bus's
// types and opens the system bus once, so the threads' requests find both ready.
void prepare_realtime_requests();

// One line for the log, e.g. "real-time priority 10 through RealtimeKit".
std::string describe(const RealtimeResult& r);

}  // namespace morvane::audio_io
