#pragma once
// The numbered segment files of a folder ("seg_000123.ts", "p_007.ts") in index order.
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct Segment {
  uint64_t index;
  std::string path;  // full path of the entry
};

// Entries named <prefix><unsigned 64-bit decimal, optional leading "+"><".ts">, lowest index
// first (stable: equal indexes keep the folder's order). An unreadable folder gives an empty
// list. Entries are not tested for being files.
std::vector<Segment> list_segments(const std::string& dir, const std::string& prefix);

// Deletes the buffer's segment files ("seg_…"); failures are ignored.
void delete_segments(const std::string& dir);

// Removes the buffer folder and everything in it (segments, the concat list, cut copies): the
// last minutes of the screen must not stay on disk once the program ends. For the exit path,
// after the engine has stopped.
void empty_buffer(const std::string& buffer_dir);

}  // namespace engine
