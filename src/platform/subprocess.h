#pragma once
// Child processes: started with pipes and no console, killed when the program dies
// however it dies (the kill-on-close job).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
  // "exit code: N" or "signal: 9 (SIGKILL)"
  std::string text() const;
};

struct SpawnOptions {
  std::vector<std::string> argv;   // argv[0]: a path, or a bare name searched on PATH
  bool pipe_stdin = false;         // otherwise /dev/null
  bool pipe_stdout = false;        // otherwise /dev/null
  bool pipe_stderr = false;        // otherwise /dev/null
  bool own_process_group = false;  // kill() then ends the whole group
  bool below_normal_priority = false;  // a helper that must not slow the capture
  bool private_files = false;  // what the child creates is its user's alone (umask 077)
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// One end of a pipe to or from a child. Closed on destruction.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Bytes read (0 at end of stream), or -1 on error. Blocks.
  virtual long read(char* buf, size_t len) = 0;
  // Writes everything; false on error (EPIPE when the reader is gone; never raises SIGPIPE).
  virtual bool write_all(const char* buf, size_t len) = 0;
  virtual void close() = 0;
};

class Child {
 public:
  virtual ~Child() = default;  // kills and reaps a child that still runs
  virtual int pid() const = 0;
  // Pipe ends handed to the caller (once each); null when not piped.
  virtual std::unique_ptr<Pipe> take_stdin() = 0;
  virtual std::unique_ptr<Pipe> take_stdout() = 0;
  virtual std::unique_ptr<Pipe> take_stderr() = 0;
  // Non-blocking exit check.
  virtual std::optional<ExitStatus> try_wait() = 0;
  virtual ExitStatus wait() = 0;
  // Waits at most `limit`; nothing when the child still runs.
  virtual std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit) = 0;
  virtual void kill() = 0;       // hard kill (of the group when own_process_group)
  virtual void terminate() = 0;  // polite stop request (SIGTERM)
};

// Starts a child inside the kill-on-close job. A failure gives the system's text,
// "<message> (os error N)", e.g. a missing program: "No such file or directory (os error 2)".
common::Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Runs a child to its end collecting stdout and stderr; kills it after `timeout` (then
// status has the signal). Failure to start is an error.
common::Result<Output> run_collect(const SpawnOptions& options,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace platform
