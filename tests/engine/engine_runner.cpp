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
  auto* engine = &app->make_engine(dir + "/buffer", dir + "/clips", 30);
  engine->set_ffmpeg("ffmpeg");
  app->raw_state().settings.fps = 30;
  app->raw_state().settings.system_audio = false;
  engine->remember_encoder(0, engine::kEncoderX264);
  app->start_engine_now();
  std::printf("%s\n", engine->is_running() ? "running" : "failed");
  std::fflush(stdout);
  for (;;) pause();
}
