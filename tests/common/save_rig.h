// A live segment buffer kept by FFmpeg and an application handle whose real engine cuts from it,
// recording what the user and the page would get: the ground the clip-save tests stand on.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/clip_media.h"
#include "common/fake_app.h"
#include "fixtures/fixtures.h"

namespace clips_test {

class SaveRigTest : public ::testing::Test {
 protected:
  // A temporary folder named after `name` with the buffer (kept live), clips and thumbnails;
  // the engine counts as recording. Check HasFatalFailure() after it.
  void start_rig(const std::string& name) {
    dir_ = fixtures::make_temp_dir(name);
    buffer_ = dir_ + "/buffer";
    clips_ = dir_ + "/clips";
    writer_ = std::make_unique<LiveWriter>(buffer_, 8);
    ASSERT_TRUE(writer_->wait_live(1));

    app_ = std::make_shared<testing_support::FakeApp>();
    auto& st = app_->raw_state();
    st.thumbs_dir = dir_ + "/thumbs";
    app_->make_engine(buffer_, clips_, 10);
    st.engine->set_ffmpeg("ffmpeg");
    set_running(true);
  }
  void TearDown() override {
    app_.reset();
    writer_.reset();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  void set_running(bool running, bool starting = false) {
    app_->raw_state().engine->edit_status_for_tests([&](engine::EngineStatus& s) {
      s.running = running;
      s.starting = starting;
    });
  }

  std::string dir_, buffer_, clips_;
  std::unique_ptr<LiveWriter> writer_;
  std::shared_ptr<testing_support::FakeApp> app_;
};

}  // namespace clips_test
