#include "app/startup.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/commands.h"
#include "app/desktop_app.h"
#include "app/subsystem_events.h"
#include "app/shortcuts.h"
#include "app/tray.h"
#include "app/window_life.h"
#include "cloud/cloud.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "engine/clip_list.h"
#include "engine/engine.h"
#include "platform/audio_input.h"
#include "platform/os_info.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "shell/app_context.h"
#include "shell/notifier.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "shell/single_instance.h"
#include "updater/test_knobs.h"
#include "updater/updater.h"
#include "voice/recorder.h"
#include "voice/voice.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

}  // namespace

common::Status setup_app(const std::shared_ptr<DesktopApp>& app, const std::vector<std::string>& args) {
  diag::startup_mark("setup: empieza");
  auto local = platform::local_data_dir();
  if (!local) return common::err(local.error());
  // The data folder holds the screen buffer, thumbnails and logs: the user's alone.
  (void)platform::make_private_dir(local.value());
  std::string logs = join(local.value(), "logs");
  (void)platform::make_private_dir(logs);
  diag::init_log(logs);
  diag::install_fault_hook();
  diag::log_line("[app] BrivonClips " + app->version() + " arranca · " + platform::os_version_text());
  diag::startup_mark("setup: registro abierto");

  auto roaming = platform::roaming_data_dir();
  if (!roaming) return common::err(roaming.error());
  settings::SettingsFile settings_file(join(roaming.value(), "settings.json"));
  settings::Settings s = settings::sanitize_settings(settings_file.load());
  // Filled in memory only: the file gets it with the user's next save.
  if (common::is_blank(s.clips_dir)) {
    auto clips = settings::default_clips_dir();
    if (!clips) return common::err(clips.error());
    s.clips_dir = clips.value();
  }
  diag::startup_mark("setup: ajustes leídos");

  auto resources = platform::resource_dir();
  if (!resources) return common::err(resources.error());

  auto state = std::make_unique<AppState>();
  state->settings_file = settings_file;
  state->thumbs_dir = join(local.value(), "thumbs");
  state->settings = s;
  state->events = std::make_unique<SubsystemEvents>(*app);
  SubsystemEvents& events = *state->events;
  state->engine = std::make_unique<engine::Engine>(join(local.value(), "buffer"), s.clips_dir, s.clip_secs, &events);
  state->engine->set_mic_gain_percent(s.mic_volume);
  diag::startup_mark("setup: motor creado");
  state->voice = std::make_unique<voice::Voice>(join(local.value(), "models"), join(resources.value(), "whisper"), events);
  state->voice->set_recorder(voice::audio_input_recorder(platform::open_audio_input));
  diag::startup_mark("setup: voz creada");
  state->cloud =
      std::make_unique<cloud::Cloud>(roaming.value(), events, cloud::CloudOptions{app->version(), nullptr});
  const shell::UpdaterConfig& update_settings = app->shell()->context().updater;
  updater::Config update_config;
  update_config.endpoints = update_settings.endpoints;
  update_config.pubkey = update_settings.pubkey;
  update_config.install_mode = update_settings.install_mode;
  update_config.work_dir = join(local.value(), "updates");
  auto first_check = std::chrono::seconds(20);
  updater::apply_test_knobs(update_config, first_check);
  state->updater = std::make_unique<updater::Updater>(app->version(), update_config, events);
  diag::startup_mark("setup: actualizador creado");
  AppState* st = state.get();
  app->register_state(std::move(state));
  // Only now: what the service says as the session opens (its plan limit, a chat clip request)
  // is handled through the state, and before it exists it would be dropped.
  st->cloud->start();
  diag::startup_mark("setup: servicio en marcha");

  st->retention = std::make_unique<engine::ClipRetentionThread>(
      [st] { engine::clip_retention_pass(st->engine->clips_dir(), st->settings_snapshot().keep_days); });
  st->updater->start_schedule(first_check);
  diag::startup_mark("setup: limpieza y actualizador programados");

  app->shell()->set_theme(s.theme);
  if (!started_minimized(args)) app->show_main_window();
  start_engine(*app);
  diag::startup_mark("setup: motor arrancando");
  // The tray and the global shortcuts wait until the loop has nothing more urgent: the page's
  // process is starting meanwhile, and it needs the loop for its first messages. The page
  // needs neither of them.
  std::weak_ptr<DesktopApp> weak = app;
  app->shell()->post_when_idle([weak] {
    auto a = weak.lock();
    if (!a || a->closing() || !a->state()) return;
    if (auto tray = build_tray(a); !tray) diag::fault("error al iniciar BrivonClips: " + tray.error());
    // Built as before the engine's start; should recording already have begun, it catches up.
    if (a->state()->engine && a->state()->engine->is_running()) a->refresh_tray();
    diag::startup_mark("bandeja creada");
    const settings::Settings now = a->state()->settings_snapshot();
    if (auto keys = apply_hotkeys(a, now); !keys)
      diag::log_line("[app] atajos no disponibles (" + now.hotkey + " / " + now.pause_hotkey + "): " +
                     keys.error());
    diag::startup_mark("atajos registrados");
  });
  return {};
}

int run_app(int argc, char** argv) {
  // A write to a pipe whose reader died (FFmpeg) must be an error, never the end of us.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  diag::startup_mark("run_app: empieza");
  // The configuration is pure data compiled in; a fault while building it ends the start.
  std::unique_ptr<shell::AppContext> ctx;
  std::string context_error;
  std::thread([&] {
    try {
      ctx = std::make_unique<shell::AppContext>(shell::build_app_context(shell::embedded_assets()));
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  }).join();
  if (!ctx) {
    std::fprintf(stderr, "no se pudo construir el contexto de la aplicación: %s\n", context_error.c_str());
    return 101;
  }
  diag::startup_mark("run_app: contexto construido");

  // Another instance of this user takes the launch (its window comes forward) and we end.
  shell::ShellOptions options;
  options.argc = argc;
  options.argv = argv;
  auto claim = shell::claim_single_instance(args);
  if (claim) {
    if (claim->role == shell::InstanceRole::forwarded) return 0;
    // The lock says another instance records: never a second one beside it.
    if (claim->role == shell::InstanceRole::unreachable) {
      std::fprintf(stderr, "BrivonClips ya está en marcha pero no responde (%s); no se abre otra vez.\n",
                   claim->problem.c_str());
      return 1;
    }
    if (!claim->problem.empty())
      std::fprintf(stderr, "[app] un segundo arranque no podrá avisar a este: %s\n", claim->problem.c_str());
    options.instance = std::move(claim.value().primary);
  } else {
    std::fprintf(stderr, "[app] instancia única no disponible: %s\n", claim.error().c_str());
  }
  diag::startup_mark("run_app: instancia única");

  auto shell = shell::make_gtk_shell(*ctx, std::move(options));
  if (!shell) diag::fault("error al iniciar BrivonClips: " + shell.error());
  shell::Shell& sh = *shell.value();
  diag::startup_mark("run_app: shell creado");

  auto app = std::make_shared<DesktopApp>(sh, shell::make_notifier(ctx->product_name));
  if (auto shortcuts = make_app_shortcuts(app)) app->set_shortcuts(std::move(shortcuts.value()));
  diag::startup_mark("run_app: avisos y atajos creados");

  sh.set_second_instance_handler(
      [app](const std::vector<std::string>&, const std::string&) { on_second_instance(*app); });
  sh.set_close_request_handler([app, &sh] { return on_window_close_requested(*app, [&sh] { sh.hide_main_window(); }); });
  sh.set_exit_handler([app] { on_exit(*app); });
  sh.set_command_handler([app](shell::Call& call) {
    return invoke_handler(app, call, [app](std::function<void()> job) { app->spawn_task(std::move(job)); });
  });

  int code = sh.run([&] {
    if (auto setup = setup_app(app, args); !setup) diag::fault("error al iniciar BrivonClips: " + setup.error());
  });
  // The main loop has ended: every thread of the program is stopped and joined before the
  // shell goes, and the handlers that hold the application are dropped with it.
  app->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace app
