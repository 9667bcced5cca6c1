// page_host: the page in the program's own web view (the real shell, WebKitGTK) answered from
// the fixed command table of page_fixture.h, with the test transport open so that Chromium can
// load the same page against the same answers. A test that compares the two engines drives
// the web view through a few more commands, callable over the transport:
//   host_settings {…}        merge into the settings that get_settings answers
//   host_show {width,height} show the window at that size
//   host_reload              load the page again (its start-up runs again)
//   host_eval {script}       run an async function body in the web view; answers its JSON value
//   host_snapshot {path}     write what the web view shows to a PNG file
// Run with DISPLAY and BRIVON_TEST_TRANSPORT_FILE set; serves until SIGTERM.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "page_fixture.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using nlohmann::json;

struct Snapshot {
  std::string path;
  shell::Reply reply;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Snapshot> job(static_cast<Snapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    job->reply.error(error ? error->message : "no snapshot");
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t written = cairo_surface_write_to_png(surface, job->path.c_str());
  cairo_surface_destroy(surface);
  if (written == CAIRO_STATUS_SUCCESS) {
    job->reply.ok("null");
  } else {
    job->reply.error(cairo_status_to_string(written));
  }
}

}  // namespace

int main(int argc, char** argv) {
  static shell::AppContext ctx = shell::build_app_context(shell::embedded_assets());
  shell::ShellOptions options;
  options.argc = argc;
  options.argv = argv;
  auto made = shell::gtk::create_gtk_shell(ctx, std::move(options));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 3;
  }
  shell::gtk::GtkShell& sh = *made.value();
  shell_test::PageFixture fixture;
  GtkWindow* window = GTK_WINDOW(sh.native_window());
  WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));

  sh.set_command_handler([&](shell::Call& call) {
    json args = json::parse(call.args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    if (call.name == "host_settings") {
      for (auto& [key, value] : args.items()) fixture.settings[key] = value;
      call.reply.ok("null");
    } else if (call.name == "host_show") {
      gtk_window_resize(window, args.value("width", 880), args.value("height", 640));
      sh.show_main_window();
      call.reply.ok("null");
    } else if (call.name == "host_reload") {
      sh.load_uri("app://localhost/index.html");
      call.reply.ok("null");
    } else if (call.name == "host_eval") {
      sh.run_page_script(args.value("script", ""), [reply = call.reply](bool ok, std::string text) {
        if (ok) {
          reply.ok(std::move(text));
        } else {
          reply.error(std::move(text));
        }
      });
    } else if (call.name == "host_snapshot") {
      webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                   nullptr, on_snapshot, new Snapshot{args.value("path", ""), call.reply});
    } else {
      return fixture.answer(call);
    }
    return true;
  });
  return sh.run(nullptr);
}
