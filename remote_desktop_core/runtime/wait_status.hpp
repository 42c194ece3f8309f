#pragma once

#include <cstdint>

namespace remote_desktop_core::runtime {

// Ending a wait early. The runtime has two ways, each for its own case.
//
// Task::abort (task.hpp) ends a task as a whole: the wait it is in, or the next one, throws
// operation_aborted and the coroutine unwinds. It is how the program ends its tasks (listening,
// pipeline, frame sender, decoding, the signaling reader, a reader of a socket that a wait
// started) and the one thing it is used for. Every wait of the runtime is abortable.
//
// A std::stop_token ends one wait and nothing else. A wait that can be given up takes it as its
// last parameter, `stop`, checks it before it takes anything, and reports it as its outcome:
// WaitStatus::stopped, Recv::stopped(), or nullopt where the result is a std::optional. What
// arrived in the same instant stays for the next wait. Every reason to give up is made a token:
// a time limit (Deadline), whichever of several comes first (StopLink, time.hpp), the
// connection manager's cancellation signal (SetupCancel and run_cancellable turn it into one),
// the peer going away. A helper task that watches for one of these reasons on behalf of a wait
// is ended through a token of its own too, not aborted.
//
// Headers of waits point here rather than repeating this.

// How a wait ended when it did not throw: `ok` (it got what it waited for), `closed` (the other
// side is gone and nothing is left to take) or `stopped` (its stop token was stopped first).
enum class WaitStatus : std::uint8_t { ok, closed, stopped };

}  // namespace remote_desktop_core::runtime
