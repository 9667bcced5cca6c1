#pragma once
// The clips folder as the page's library sees it (the 30 newest clips, with stale cache
// files removed), and the hourly deletion of clips older than the setting keep_days.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clip_entry.h"

namespace engine {

inline constexpr size_t kListedClips = 30;

// Where the library looks: the clips folder, the FFmpeg that makes thumbnails and their cache
// folder, and the links of uploaded clips.
struct ClipFolders {
  std::string clips_dir;
  std::string ffmpeg = "ffmpeg";
  std::string thumbs_dir;
  UploadLinks links;
};

// The newest clips of the clips folder, newest first, each enriched; deletes the thumbnails
// and duration notes of every clip not among them. Blocking (runs FFmpeg for clips without a
// cached thumbnail): call it on a pool thread.
std::vector<ClipEntry> list_clips_scan(const ClipFolders& folders);
// The reply of list_clips: a JSON array of entries.
std::string clip_list_json(const std::vector<ClipEntry>& entries);

// Listed: the part after the last "." is exactly "mp4" and that "." is not the first character.
bool is_listed_clip_name(const std::string& file_name);
// Subject to retention: begins with "BrivonClip_" and ends with ".mp4", case included.
bool is_own_clip_name(const std::string& file_name);

// One retention pass: with keep_days > 0, deletes our own clips last written more than
// keep_days × 86400 s before `now`. Touches nothing else.
void clip_retention_pass(const std::string& clips_dir, uint32_t keep_days,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The retention thread: `pass` at once, then once every period. The destructor stops and
// joins it (after a running pass ends).
class ClipRetentionThread {
 public:
  explicit ClipRetentionThread(std::function<void()> pass,
                               std::chrono::milliseconds period = std::chrono::hours(1));
  ~ClipRetentionThread();
  ClipRetentionThread(const ClipRetentionThread&) = delete;
  ClipRetentionThread& operator=(const ClipRetentionThread&) = delete;
  // Number of passes run so far.
  unsigned passes() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;    // under lock_
  unsigned passes_ = 0;  // under lock_
  std::thread thread_;   // last: it starts once the fields above exist
};

}  // namespace engine
