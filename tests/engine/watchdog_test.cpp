// The buffer trim of the watchdog, on real files.
#include <gtest/gtest.h>

#include <thread>

#include "engine/capture.h"
#include "engine_test_support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(BufferBound, SegmentsKeptForTheLongestClip) {
  // The pairs fit half the clip length rounded up plus three, e.g. 31 s gives 16 + 3 = 19, and 0 s
  // still keeps 3.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{30, 18}, {31, 19}, {180, 93},
                                                            {0, 3},   {1, 4},   {2, 4}};
  for (auto [secs, keep] : cases) EXPECT_EQ(segments_to_keep(secs), keep) << secs;
}

// Owns a temp buffer of empty segments and a context whose flags sit behind shared_ptrs, so the
// copy std::thread takes for capture_watchdog still sees stop and the limits the test changes; the
// destructor stops and joins it.
struct Watchdog {
  std::string dir = fixtures::make_temp_dir("watchdog");
  WatchdogContext ctx;
  std::thread thread;
  Watchdog(uint32_t clip_secs, uint32_t plan_secs, int segments) {
    for (int i = 0; i < segments; ++i)
      std::ofstream(dir + "/seg_" + std::to_string(100000 + i).substr(1) + ".ts");
    ctx.buffer_dir = dir;
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
    ctx.reprobe = std::make_shared<std::atomic<bool>>(false);
    ctx.child = std::make_shared<ChildSlot>();
    ctx.clip_lock = std::make_shared<std::mutex>();
    ctx.clip_secs = std::make_shared<std::atomic<uint32_t>>(clip_secs);
    ctx.plan_max_secs = std::make_shared<std::atomic<uint32_t>>(plan_secs);
  }
  void start() { thread = std::thread(capture_watchdog, ctx); }
  ~Watchdog() {
    ctx.stop->store(true);
    if (thread.joinable()) thread.join();
  }
};

TEST(BufferBound, OldestSegmentsGoUnlessACutHoldsTheClipLock) {
  Watchdog w(30, 0, 20);
  std::unique_lock cut(*w.ctx.clip_lock);  // a clip cut is reading the buffer
  w.start();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(engine_test::segment_indexes(w.dir).size(), 20u);

  cut.unlock();
  ASSERT_TRUE(fixtures::wait_until([&] { return engine_test::segment_indexes(w.dir).size() == 18; }, 30s));
  EXPECT_EQ(engine_test::segment_indexes(w.dir).front(), 2u);

  // The plan's limit counts when it is the larger one, read at every tick.
  for (int i = 20; i < 100; ++i) std::ofstream(w.dir + "/seg_0000" + std::to_string(i) + ".ts");
  w.ctx.plan_max_secs->store(180);
  ASSERT_TRUE(fixtures::wait_until([&] { return engine_test::segment_indexes(w.dir).size() == 93; }, 30s));
  EXPECT_EQ(engine_test::segment_indexes(w.dir).front(), 7u);
}

}  // namespace
}  // namespace engine
