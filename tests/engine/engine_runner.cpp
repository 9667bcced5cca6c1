// Stands in for the program in the test that kills it: records the monitor of $DISPLAY into
// <folder>/buffer with the x264 encoder until it is killed.
#include <unistd.h>

#include <cstdio>

#include "common/fake_app.h"
#include "engine/encoders.h"
#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  auto app = std::make_shared<testing_support::FakeApp>();
  auto engine = engine::engine_new(dir + "/buffer", dir + "/clips", 30);
  engine->ffmpeg = "ffmpeg";
  app->raw_state().engine = engine;
  app->raw_state().settings.fps = 30;
  app->raw_state().settings.system_audio = false;
  {
    std::lock_guard lock(engine->status->lock);
    engine->status->status.encoder = engine::kEncoderX264;
    engine->status->status.monitor = 0;
  }
  engine::engine_start(*app);
  std::printf("%s\n", engine::engine_is_running(*engine) ? "running" : "failed");
  std::fflush(stdout);
  for (;;) pause();
}
