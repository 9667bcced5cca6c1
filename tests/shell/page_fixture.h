#pragma once
// Fixed answers for every command the page calls at start-up and from its views, so that the
// page draws the same screen in WebKitGTK and in Chromium: a recording program with two saved
// clips, one monitor and one microphone, no linked account, no update. `settings` may be
// changed between loads; `save_settings` keeps what it is sent. Records the command names.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell_test {

class PageFixture {
 public:
  nlohmann::ordered_json settings = nlohmann::ordered_json::parse(R"({
    "theme":"dark","language":"es","autostart":false,"sound_on_save":true,"notify_on_save":true,
    "hotkey":"Control+Alt+KeyC","pause_hotkey":"Control+Alt+KeyP","clip_secs":30,
    "clips_dir":"/home/ana/Vídeos/BrivonClips","monitor":0,"monitor_device":"screen","fps":30,
    "quality":"high","show_cursor":true,"system_audio":true,"mic":true,"mic_device":"","mic_volume":100,
    "voice_enabled":false,"voice_hotkey":"","voice_sounds":true,"storage_mode":"both","keep_days":0,
    "tray_hint_shown":true})");
  std::vector<std::string> calls;

  // Answers the call and returns true, or returns false for a name it does not know.
  bool answer(shell::Call& call) {
    calls.push_back(call.name);
    if (call.name == "get_settings") {
      call.reply.ok(settings.dump());
    } else if (call.name == "save_settings") {
      auto args = nlohmann::ordered_json::parse(call.args_json, nullptr, false);
      if (args.is_object() && args.contains("new") && args["new"].is_object()) settings = args["new"];
      call.reply.ok(settings.dump());
    } else if (call.name == "app_info") {
      call.reply.ok(R"({"version":"0.2.8","ffmpeg":"/usr/bin/ffmpeg"})");
    } else if (call.name == "get_cloud") {
      call.reply.ok(
          R"({"linked":false,"connected":false,"channel":"","premium":false,"max_secs":30,"user_code":null,)"
          R"("verify_url":null,"last_error":null,"server":"https://brivonbot.com","voice_enabled":false})");
    } else if (call.name == "get_voice") {
      call.reply.ok(
          R"({"model_ready":false,"downloading":false,"progress":0,"listening":false,"thinking":false,)"
          R"("error":null,"last":null})");
    } else if (call.name == "get_update") {
      call.reply.ok(R"({"current":"0.2.8","checking":false,"available":null,"notes":"","progress":null,)"
                    R"("installing":false,"error":null,"last_check":null})");
    } else if (call.name == "list_monitors") {
      call.reply.ok(
          R"([{"index":0,"device":"screen","name":"screen","width":1920,"height":1080,"primary":true,"internal":false}])");
    } else if (call.name == "list_mics") {
      call.reply.ok(R"([{"name":"Micro de prueba","default":true}])");
    } else if (call.name == "get_status") {
      call.reply.ok(
          R"({"running":true,"starting":false,"encoder":"x264","recording_secs":754,"buffered_secs":30,)"
          R"("max_secs":30,"last_error":null})");
    } else if (call.name == "list_clips") {
      call.reply.ok(
          R"([{"path":"/home/ana/Vídeos/BrivonClips/BrivonClip_2024-05-04_18-22-05.mp4",)"
          R"("file_name":"BrivonClip_2024-05-04_18-22-05.mp4","seconds":30,"size_bytes":18874368,)"
          R"("created_at":"2024-05-04T18:22:05Z","duration":30.02,"thumb":"","url":null},)"
          R"({"path":"/home/ana/Vídeos/BrivonClips/BrivonClip_2024-05-03_21-07-44.mp4",)"
          R"("file_name":"BrivonClip_2024-05-03_21-07-44.mp4","seconds":60,"size_bytes":524288,)"
          R"("created_at":"2024-05-03T21:07:44Z","duration":59.98,"thumb":"","url":"https://brivonbot.com/c/x1"}])");
    } else if (call.name == "request_clip" || call.name == "toggle_recording" || call.name == "open_clip" ||
               call.name == "reveal" || call.name == "open_logs" || call.name == "open_url" ||
               call.name == "check_update") {
      call.reply.ok("null");
    } else {
      calls.pop_back();
      return false;
    }
    return true;
  }
};

}  // namespace shell_test
