// The window "main" with the page in WebKitGTK, the "app" scheme serving the embedded page, the
// command bridge, events, signals and the folder picker.
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "diag/log.h"
#include "platform/desktop_theme.h"
#include "shell/gtk/main_loop.h"
#include "shell/gtk/test_transport.h"
#include "shell/gtk/window_icon.h"

namespace shell::gtk {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";

// Our own pages only: app://localhost followed by nothing or a path.
bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kOrigin);
  return u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/');
}

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

std::string make_valid_utf8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<Impl> {
  AppContext ctx;
  std::unique_ptr<InstanceLock> instance;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> web_context;
  GObjectPtr<WebKitUserContentManager> content;
  GMainLoop* loop = nullptr;
  std::vector<guint> sources;

  CommandHandler command_handler;
  std::function<bool()> close_handler;
  std::function<void()> exit_handler;
  std::function<void()> terminate_handler;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler;
  std::function<void()> page_loaded_handler;

  std::atomic<bool> visible{false};
  bool exiting = false;
  // Set when a document of ours first commits. Before that the view holds WebKit's empty
  // initial document, which has no event receiver: a script sent there reaches nobody and
  // only makes the starting web process build a script context for that empty document.
  bool page_committed = false;
  int exit_code = 0;
  int refused = 0;
  std::unique_ptr<TestTransport> transport;

  // Runs fn on the main loop if the shell still exists then.
  void post_self(std::function<void(Impl&)> fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    post_to_main_loop([weak, fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  void show() {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    visible = true;
  }

  void hide() {
    if (!window) return;
    gtk_widget_hide(window);
    visible = false;
  }

  void begin_exit(int code) {
    if (exiting) return;
    exiting = true;
    // A launch from now on would be handed to a program that is ending: it waits instead.
    if (instance) instance->ending();
    exit_code = code;
    if (exit_handler) exit_handler();
    g_main_loop_quit(loop);
  }

  void dispatch(Call call) { dispatch_call(ctx, command_handler, std::move(call)); }

  void emit_now(const std::string& event, const std::string& payload_json) {
    if (transport) transport->emit(event, payload_json);
    if (!view || !page_committed) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", event.c_str());
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__brivon_emit) window.__brivon_emit(name, payload);", -1, g_variant_dict_end(&args),
        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  ~Impl() {
    for (guint id : sources) g_source_remove(id);
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (window) gtk_widget_destroy(window);
    if (loop) g_main_loop_unref(loop);
  }
};

namespace {

using Impl = GtkShell::Impl;

// --- the "app" scheme: the embedded page ---
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const AssetStore& assets = *self->ctx.assets;
  gchar* decoded = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  // An undecodable path (an escaped NUL, say) is simply no asset: the start page.
  std::optional<std::string> path = assets.resolve(decoded ? decoded : "/");
  g_free(decoded);
  const EmbeddedAsset* asset = path ? assets.find(*path) : nullptr;
  std::optional<std::string> bytes = asset ? assets.read(*asset) : std::nullopt;
  if (!bytes) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset missing or damaged"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const size_t size = bytes->size();
  // The body is the decompressed text itself, handed over without a copy.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), size,
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  g_bytes_unref(body);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  std::string type = content_type_for(*path);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once a response has its own headers, WebKit takes the type from them alone: without it
  // here, nosniff makes it refuse the style sheet (and module scripts need it too).
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  if (type == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy", self->ctx.csp_header(*path).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  diag::startup_mark("servido " + *path);
}

// --- page → native ---
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* self = static_cast<Impl*>(data);
  JSCContext* js = jsc_value_get_context(value);
  auto answer_now = [&](const std::string& text) {
    std::string wire = "e";  // appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "e" + a string
    wire += make_valid_utf8(text);
    GObjectPtr<JSCValue> v(jsc_value_new_string(js, wire.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
  };
  // Only our own page reaches the bridge, whatever else might have been loaded.
  if (!is_own_uri(webkit_web_view_get_uri(self->view)) || !jsc_value_is_string(value)) {
    answer_now("not allowed");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  nlohmann::json message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("args") || !message["args"].is_string()) {
    answer_now("invalid IPC message");
    return TRUE;
  }

  // The answer may come later and from any thread: keep the reply and its context alive and
  // settle them on the main loop.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  Call call;
  call.name = message["cmd"].get<std::string>();
  call.args_json = message["args"].get<std::string>();
  call.bytes_payload = message.value("bytes", false);
  call.window = "main";
  diag::startup_mark("orden " + call.name);
  call.reply = Reply(call.name, [reply, js, name = call.name](bool ok, std::string text) {
    auto settle = [reply, js, name, wire = (ok ? "o" : "e") + make_valid_utf8(text)] {
      diag::startup_mark("respuesta " + name);
      // The page's start-up ends with its first clip listing (then it shows itself ready); what
      // follows, such as its status request every second, is no longer start-up.
      if (name == "list_clips") diag::end_startup_trace();
      JSCValue* v = jsc_value_new_string(js, wire.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    // Through the queue even when answered on the main loop: an event the command emitted
    // on its way reaches the page before the answer does.
    post_to_main_loop(std::move(settle));
  });
  self->dispatch(std::move(call));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    self->refused++;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_own_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      // A link, a dropped file or a script taking the page elsewhere: no other document may
      // ever sit where the bridge is reachable.
      self->refused++;
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  static constexpr const char* kEventNames[] = {"carga empezada", "carga redirigida", "carga confirmada",
                                                "carga terminada"};
  diag::startup_mark(kEventNames[event]);
  if (event == WEBKIT_LOAD_COMMITTED) self->page_committed = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The moment the page is usable; the start-up benchmark times it from this line.
  diag::log_line("[ui] página cargada");
  if (self->page_loaded_handler) self->page_loaded_handler();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  diag::log_line(std::string("[shell] el proceso de la página terminó (") +
                 (reason == WEBKIT_WEB_PROCESS_CRASHED ? "fallo" : "memoria") + "); se recarga");
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/index.html").c_str());
}

// Start-up trace only: the view's first frame on screen.
gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer) {
  diag::startup_mark("vista pintada");
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_first_draw), nullptr);
  return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  bool prevent = true;
  if (self->close_handler) {
    prevent = self->close_handler();
  } else {
    self->hide();
  }
  // The window lives as long as the shell; a close that is let through ends the program.
  if (!prevent) self->begin_exit(0);
  return TRUE;
}

gboolean on_terminate_signal(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->terminate_handler) {
    self->terminate_handler();
  } else {
    self->begin_exit(0);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_instance_ready(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->instance->accept_one([self](const std::vector<std::string>& args, const std::string& cwd) {
    if (self->second_instance_handler) {
      self->second_instance_handler(args, cwd);
    } else {
      self->show();
    }
  });
  return G_SOURCE_CONTINUE;
}

void apply_theme_now(const std::string& theme) {
  bool dark;
  if (theme == "dark") {
    dark = true;
  } else if (theme == "light") {
    dark = false;
  } else {
    dark = !platform::system_uses_light_theme();
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

// --- GtkShell ---

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkShell::~GtkShell() = default;

void GtkShell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void GtkShell::set_close_request_handler(std::function<bool()> handler) {
  impl_->close_handler = std::move(handler);
}
void GtkShell::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }
void GtkShell::set_terminate_handler(std::function<void()> handler) {
  impl_->terminate_handler = std::move(handler);
}
void GtkShell::set_second_instance_handler(
    std::function<void(const std::vector<std::string>&, const std::string&)> handler) {
  impl_->second_instance_handler = std::move(handler);
}
void GtkShell::set_page_loaded_handler(std::function<void()> handler) {
  impl_->page_loaded_handler = std::move(handler);
}

int GtkShell::run(std::function<void()> setup) {
  if (setup) setup();
  diag::startup_mark("bucle principal");
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  return impl_->exit_code;
}

void GtkShell::quit(int code) {
  impl_->post_self([code](Impl& self) { self.begin_exit(code); });
}

void GtkShell::post(std::function<void()> fn) { post_to_main_loop(std::move(fn)); }

void GtkShell::post_when_idle(std::function<void()> fn) { post_to_main_loop_when_idle(std::move(fn)); }

void GtkShell::show_main_window() {
  impl_->post_self([](Impl& self) { self.show(); });
}

void GtkShell::hide_main_window() {
  impl_->post_self([](Impl& self) { self.hide(); });
}

bool GtkShell::main_window_visible() const { return impl_->visible; }

void GtkShell::set_theme(const std::string& theme) {
  impl_->post_self([theme](Impl&) { apply_theme_now(theme); });
}

void GtkShell::emit(const std::string& event, const std::string& payload_json) {
  // A payload that is not JSON cannot be delivered; such an event is dropped.
  if (!nlohmann::json::accept(payload_json)) return;
  impl_->post_self([event, payload_json](Impl& self) { self.emit_now(event, payload_json); });
}

void GtkShell::pick_folder(const std::string& start_dir,
                           std::function<void(std::optional<std::string>)> done) {
  impl_->post_self([start_dir, done = std::move(done)](Impl& self) mutable {
#ifdef BRIVON_TEST_TRANSPORT
    // Test builds: a dialog cannot be driven from a browser test, so the environment answers.
    if (const char* fake = std::getenv("BRIVON_TEST_PICK_FOLDER")) {
      done(*fake ? std::optional<std::string>(fake) : std::nullopt);
      return;
    }
#endif
    // The dialog belongs to the window: it stays above it, and the page under it takes no
    // clicks while it is open.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, self.window ? GTK_WINDOW(self.window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start_dir.c_str());
    auto* slot = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
                           static_cast<std::function<void(std::optional<std::string>)>*>(data));
                       std::optional<std::string> result;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
                         if (file) {
                           // Only a local path: a remote location has none.
                           if (gchar* path = g_file_get_path(file.get())) {
                             result = path;
                             g_free(path);
                           }
                         }
                       }
                       g_object_unref(dialog);
                       (*done)(std::move(result));
                     }),
                     slot);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

const AppContext& GtkShell::context() const { return impl_->ctx; }

void GtkShell::run_page_script(const std::string& body, std::function<void(bool, std::string)> done) {
  auto* slot = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> done(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* raw_error = nullptr;
        GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        if (error) {
          (*done)(false, error->message);
          return;
        }
        if (!value || jsc_value_is_undefined(value.get())) {
          (*done)(true, "null");
          return;
        }
        gchar* json = jsc_value_to_json(value.get(), 0);
        std::string out = json ? json : "null";
        g_free(json);
        (*done)(true, out);
      },
      slot);
}

bool GtkShell::pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // A periodic wake-up so the condition is checked even when nothing happens.
  guint tick = g_timeout_add(
      20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = cond();
  while (!ok && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    ok = cond();
  }
  g_source_remove(tick);
  return ok;
}

std::string GtkShell::page_uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

int GtkShell::refused_navigations() const { return impl_->refused; }

void GtkShell::load_uri(const std::string& uri) { webkit_web_view_load_uri(impl_->view, uri.c_str()); }

void* GtkShell::native_window() const { return impl_->window; }

common::Result<std::unique_ptr<GtkShell>> create_gtk_shell(const AppContext& ctx, ShellOptions options) {
  if (!ctx.assets) return common::err("la configuración no tiene página");
  // A write to a closed pipe must be an error, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The global shortcuts and the screen capture are X11; on a Wayland desktop we run on XWayland.
  gdk_set_allowed_backends("x11");
  int argc = options.argc;
  char** argv = options.argv;
  if (!gtk_init_check(argc > 0 ? &argc : nullptr, argc > 0 ? &argv : nullptr)) {
    return common::err("no se pudo abrir la pantalla");
  }
  diag::startup_mark("gtk iniciado");

  auto impl = std::make_shared<Impl>();
  impl->ctx = ctx;
  impl->instance = std::move(options.instance);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  const WindowConfig& wc = impl->ctx.main_window();

  // One web context per shell, so its scheme handler never outlives it.
  impl->web_context.reset(webkit_web_context_new());
  webkit_web_context_register_uri_scheme(impl->web_context.get(), kScheme, on_app_request, impl.get(),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl->web_context.get()), kScheme);

  impl->content.reset(webkit_user_content_manager_new());
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(global_api_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl->content.get(), script);
  webkit_user_script_unref(script);
  g_signal_connect(impl->content.get(), "script-message-with-reply-received::core",
                   G_CALLBACK(on_script_message), impl.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content.get(), "core",
                                                                         nullptr);

  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context.get(),
                                            "user-content-manager", impl->content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (std::getenv("BRIVON_WEB_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl.get());
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl.get());

  set_default_window_icon();
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, wc.title.c_str());
  gtk_window_set_default_size(window, wc.width, wc.height);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = wc.min_width;
    geometry.min_height = wc.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, wc.resizable);
  gtk_window_set_decorated(window, wc.decorations);
  if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    impl->sources.push_back(g_unix_signal_add(sig, on_terminate_signal, impl.get()));
  if (impl->instance) {
    impl->sources.push_back(
        g_unix_fd_add(impl->instance->listen_fd(), G_IO_IN, on_instance_ready, impl.get()));
  }

  std::weak_ptr<Impl> weak = impl;
  auto transport = start_test_transport_from_env([weak](Call call) {
    if (auto self = weak.lock()) self->dispatch(std::move(call));
  });
  if (!transport) return common::err(transport.error());
  impl->transport = std::move(transport.value());

  diag::startup_mark("ventana y vista creadas");
  webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + "/" + wc.url).c_str());
  if (wc.visible) impl->show();
  // The first command of the page makes WebKit start the script engine in this process to hand
  // over the message. Started here, while the loop waits for the page's process, that one-time
  // cost leaves the page's start-up.
  post_to_main_loop_when_idle([] { g_object_unref(jsc_context_new()); });
  g_signal_connect_after(impl->view, "draw", G_CALLBACK(on_first_draw), nullptr);
  return std::make_unique<GtkShell>(std::move(impl));
}

}  // namespace shell::gtk

namespace shell {

common::Result<std::unique_ptr<Shell>> make_gtk_shell(const AppContext& ctx, ShellOptions options) {
  auto shell = gtk::create_gtk_shell(ctx, std::move(options));
  if (!shell) return common::err(shell.error());
  return std::unique_ptr<Shell>(std::move(shell.value()));
}

}  // namespace shell
