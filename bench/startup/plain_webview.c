/* plain_webview WEB_DIR [--hidden]
 *
 * The start-up benchmark's reference: a bare GTK 3 window with a WebKitGTK 4.1 web view that
 * loads WEB_DIR/index.html through an "app" scheme served from disk, with a document-start
 * script standing in for the program's command bridge (canned answers of the same shapes as
 * the program's, no native calls), so the page runs its whole start-up. Prints "loaded" on
 * standard output at WEBKIT_LOAD_FINISHED, and the page's console lines there too (the page
 * says when everything is on screen). With --hidden the window is never shown, as when the
 * program starts minimised. Ends on SIGTERM. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Set once in main from argv[1] and never changed; on_app_request joins every request path to it,
   so it must stay valid for the whole main loop. */
static const char *web_dir;

/* Injected at document start into the top frame only, so window.global_api_object exists before
   any page script runs. invoke answers each listed command with a deep copy made by a JSON round
   trip, so the page can change what it gets without changing later answers. Unknown commands
   reject with a message, and listen resolves to a do-nothing unsubscribe, so no event ever reaches
   the page. */
static const char *const stub_bridge =
    "(() => {"
    "  const answers = {"
    "    get_settings: { theme: 'system', language: 'es', autostart: false, sound_on_save: true,"
    "      notify_on_save: true, hotkey: 'Control+Alt+KeyC', pause_hotkey: 'Control+Alt+KeyP', clip_secs: 30,"
    "      clips_dir: '/tmp/BrivonClips', monitor: 0, monitor_device: 'screen', fps: 30, quality: 'high',"
    "      show_cursor: true, system_audio: true, mic: false, mic_device: '', mic_volume: 100,"
    "      voice_enabled: false, voice_hotkey: '', voice_sounds: true, storage_mode: 'both', keep_days: 0,"
    "      tray_hint_shown: false },"
    "    app_info: { version: '0.2.8', ffmpeg: 'ffmpeg' },"
    "    get_cloud: { linked: false, connected: false, channel: '', premium: false, max_secs: 30,"
    "      user_code: null, verify_url: null, last_error: null, server: 'https://brivonbot.com',"
    "      voice_enabled: false },"
    "    get_voice: { model_ready: false, downloading: false, progress: 0, listening: false, thinking: false,"
    "      error: null, last: null },"
    "    get_update: { current: '0.2.8', checking: false, available: null, notes: '', progress: null,"
    "      installing: false, error: null, last_check: null },"
    "    list_monitors: [{ index: 0, device: 'screen', name: 'screen', width: 1920, height: 1080,"
    "      primary: true, internal: false }],"
    "    list_mics: [{ name: 'Micro', default: true }],"
    "    get_status: { running: true, starting: false, encoder: 'x264', recording_secs: 3, buffered_secs: 2,"
    "      max_secs: 30, last_error: null },"
    "    list_clips: [] };"
    "  window.global_api_object = {"
    "    core: { invoke: (cmd) => cmd in answers ? Promise.resolve(JSON.parse(JSON.stringify(answers[cmd])))"
    "                                            : Promise.reject('Command ' + cmd + ' not found') },"
    "    event: { listen: () => Promise.resolve(() => {}) } };"
    "})();";

/* Picks the type from the text after the last dot only, compared case-sensitively; a path with no
   dot or an unlisted ending, such as "/font.woff2" or "/INDEX.HTML", falls back to
   application/octet-stream. */
static const char *mime_of(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".png")) return "image/png";
  if (!strcmp(dot, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

static void on_app_request(WebKitURISchemeRequest *request, gpointer unused) {
  (void)unused;
  const char *path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || !strcmp(path, "/")) path = "/index.html";
  char *file = g_build_filename(web_dir, path, NULL);
  gchar *data = NULL;
  gsize size = 0;
  GError *error = NULL;
  /* Any path containing "..", even inside a file name, is refused before reading. When the read
     itself fails, GLib's error is passed on; otherwise a not-found error is made here, so
     finish_error always receives one and it is freed afterwards. */
  if (strstr(path, "..") || !g_file_get_contents(file, &data, &size, &error)) {
    if (!error) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  /* The stream takes ownership of data and frees it with g_free, which is why data is not freed in
     this function; the unref after finish drops only this function's own reference. */
  GInputStream *stream = g_memory_input_stream_new_from_data(data, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime_of(path));
  g_object_unref(stream);
  g_free(file);
}

/* Called for each load stage; only the finished stage prints. Flushing at once lets a parent
   reading through a pipe see the line immediately rather than when the buffer fills. */
static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
  (void)view;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
}

/* Used for both SIGTERM and SIGINT. Returning G_SOURCE_REMOVE detaches the handler after its first
   signal, and quitting the loop lets main destroy the window and release its objects before
   exiting. */
static gboolean on_terminate(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s WEB_DIR [--hidden]\n", argv[0]);
    return 2;
  }
  web_dir = argv[1];
  gboolean hidden = argc > 2 && !strcmp(argv[2], "--hidden");
  /* Must come before gtk_init to take effect; GDK then uses only X11 even where Wayland is
     available. */
  gdk_set_allowed_backends("x11");
  gtk_init(NULL, NULL);
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);

  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "app");
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script = webkit_user_script_new(stub_bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitWebView *view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  /* Writes the page's console lines to standard output, where the "loaded" line also goes. */
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "plain_webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 880, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_unix_signal_add(SIGTERM, on_terminate, loop);
  g_unix_signal_add(SIGINT, on_terminate, loop);

  /* Loading starts before the window is shown; with --hidden the page loads and runs its scripts
     while the window is never mapped. */
  webkit_web_view_load_uri(view, "app://localhost/index.html");
  if (!hidden) gtk_widget_show_all(window);
  g_main_loop_run(loop);

  /* Destroying the window also destroys the view it contains; the content manager and context are
     unreferenced only after that. */
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  g_main_loop_unref(loop);
  return 0;
}
