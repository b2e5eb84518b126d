// The whole application on the platform's shell: state, commands, the window with the page.
#pragma once

#include "main/settings.h"

namespace tellura {

// Exit status of a start that failed (no display, no configuration).
inline constexpr int start_failure_status = 101;

// Runs the start sequence and the window until it closes (also on SIGTERM, SIGINT or SIGHUP),
// then stops the stream and its input and ends a desktop sharing session; returns the process's
// exit status.
// Diagnostics of a failed start go to standard error as one line. Main thread only.
int run_application(const Settings& settings);

}  // namespace tellura
