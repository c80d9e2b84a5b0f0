// Standard streams whose reader may go away.
#pragma once

namespace kestle {

// First thing in main, before any thread starts. A reader of this process's output that goes away
// must not end the process: SIGPIPE is ignored, so a write to a closed pipe or socket fails with
// EPIPE, and standard output's callers ignore that. A standard stream that is not open at all is
// opened on /dev/null, so that no file, device or socket opened later takes its number and receives
// output meant for it. Programs started through base/exec get every signal's default action back.
void ProtectStandardStreams();

}  // namespace kestle
