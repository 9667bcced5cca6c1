#pragma once
// Threads that belong to one owner: each job runs on a thread of its own, finished threads are
// collected at the next spawn, and the destructor (or join_all) waits for the rest. A job that
// may run long must watch its owner's stop request; the set itself only joins.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet() { join_all(); }
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `job` on a new thread. After join_all has begun, the job is not run.
  void spawn(std::function<void()> job) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(lock_);
    if (closed_) return;
    entries_.push_back(Entry{std::thread([job = std::move(job), done] {
                               job();
                               done->store(true);
                             }),
                             done});
  }

  // Waits for every thread; later spawns are refused. Never call it from one of the set's jobs.
  void join_all() {
    std::vector<Entry> all;
    {
      std::lock_guard lock(lock_);
      closed_ = true;
      all.swap(entries_);
    }
    for (auto& e : all)
      if (e.thread.joinable()) e.thread.join();
  }

  size_t running() {
    reap();
    std::lock_guard lock(lock_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reap() {
    std::vector<Entry> finished;
    {
      std::lock_guard lock(lock_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : finished) e.thread.join();
  }

  std::mutex lock_;
  bool closed_ = false;        // under lock_
  std::vector<Entry> entries_;  // under lock_
};

}  // namespace common
