#pragma once
// Helpers shared by the engine tests: the log file of this test process, fake FFmpeg
// programs, and a small look at the segment buffer.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "fixtures.h"

namespace engine_test {

// The log of this test process, opened once; `mark()` and `lines_since()` read what a test wrote.
class Log {
 public:
  static Log& get() {
    static Log log;
    return log;
  }
  size_t mark() const { return read_all().size(); }
  // Messages (without the time stamp) written after `from`, optionally only those containing `needle`.
  std::vector<std::string> lines_since(size_t from, const std::string& needle = "") const {
    std::string text = read_all().substr(from);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // "%Y-%m-%d %H:%M:%S " is 20 bytes.
      std::string msg = line.size() >= 20 ? line.substr(20) : line;
      if (needle.empty() || msg.find(needle) != std::string::npos) out.push_back(msg);
    }
    return out;
  }

 private:
  Log() {
    dir_ = fixtures::make_temp_dir("engine-log");
    diag::init_log(dir_);
  }
  std::string read_all() const {
    std::ifstream f(dir_ + "/brivonclips.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  std::string dir_;
};

// Writes an executable script and returns its path.
inline std::string write_program(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::vector<pid_t> processes(const std::string& needle) { return fixtures::find_processes(needle); }

inline std::vector<uint64_t> segment_indexes(const std::string& dir) {
  std::vector<uint64_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("seg_", 0) == 0 && n.size() > 7 && n.substr(n.size() - 3) == ".ts")
      out.push_back(std::stoull(n.substr(4, n.size() - 7)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace engine_test
