#pragma once
// A program that must outlive this one (the updater's installer, which replaces our files once
// we have ended): started outside the kill-on-close job, in a session of its own.
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// Starts argv[0] (a path) with our environment, stdin from /dev/null and stdout and stderr
// appended to `log_file` (created 0600; empty: /dev/null). It gets a session of its own, no
// parent-death signal and no descriptor of ours, and is not our child: nothing of this process
// ends it or waits for it. Returns once the program runs, or why it could not start.
common::Status start_detached(const std::vector<std::string>& argv, const std::string& log_file);

}  // namespace platform
