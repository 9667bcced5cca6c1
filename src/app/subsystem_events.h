#pragma once
// Where the subsystems' reports reach the rest of the program: engine, voice, service link and
// updater events become page events, tray refreshes, notifications and sounds here, and the
// service link's plan limit reaches the engine.
#include <string>
#include <vector>

#include "cloud/cloud.h"
#include "engine/engine.h"
#include "updater/updater.h"
#include "voice/voice.h"

namespace app {

class App;

class SubsystemEvents final : public engine::EngineEvents,
                              public voice::VoiceEvents,
                              public cloud::CloudEvents,
                              public updater::UpdaterEvents {
 public:
  explicit SubsystemEvents(App& app) : app_(app) {}

  void start_requested() override;
  void start_settled() override;

  void voice_changed(const voice::VoiceStatus& status) override;
  void voice_notify(const std::string& title, const std::string& body) override;
  void voice_sound(const std::string& name) override;
  common::Result<voice::VoiceReply> send_voice_command(const std::string& text, const std::string& language) override;
  std::vector<std::string> voice_hints() override;

  void cloud_changed(const cloud::CloudStatus& status) override;
  void plan_limit(uint32_t max_secs) override;
  void clip_requested(const cloud::ClipRequest& request) override;
  cloud::RecordingState recording_state() override;
  void open_in_browser(const std::string& url) override;
  void show_main_window() override;

  void update_changed(const updater::UpdateStatus& status) override;
  void update_none() override;
  void update_notify(const std::string& title, const std::string& body) override;
  std::string ui_language() override;
  bool stop_recording_for_install() override;
  void resume_recording() override;
  void quit_for_install() override;

 private:
  App& app_;
};

}  // namespace app
