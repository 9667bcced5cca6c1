#pragma once
// Closing the descriptors a forked child must not take into the program it executes: libraries
// (GLib, WebKit, cgroup readers) open files without O_CLOEXEC, and a pipe end inherited by the
// wrong child keeps its reader waiting for an end of stream that never comes.
//
// Both run in the child between fork and exec, so they use async-signal-safe calls only.
namespace platform::child {

// Closes every descriptor from 3 up except `keep` (-1: none): close_range where the kernel has
// it, else each descriptor listed in /proc/self/fd, else every number below the descriptor limit.
void close_inherited_descriptors(int keep);

// The /proc/self/fd listing alone; false when the folder cannot be read.
bool close_listed_descriptors(int keep);

}  // namespace platform::child
