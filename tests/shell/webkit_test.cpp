// The real shell in WebKitGTK under a private X server and session bus: the embedded page and
// its policy, the command bridge, events, navigation refusal, the window, signals and the
// single-instance hand-off.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "fixtures.h"
#include "shell/gtk/gtk_shell.h"
#include "test_commands.h"
#include "webkit_suite.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixture over the shared suite that records the name of every command the page sends and counts
// finished page loads, so a test can wait on either; every test here (except the second-launch
// test, which builds its options first) begins by calling start.
class WebKitShell : public shell_test::WebKitSuite {
 protected:
  // Builds the shell with a small command table and waits for the page.
  void start(shell::ShellOptions options = {}) {
    // make_shell leaves shell_ null after a failed assertion, and an ASSERT inside a helper only
    // returns from that helper, so this check keeps start from using a null shell.
    make_shell(std::move(options));
    if (!shell_) return;
    // Both handlers are set before pumping, so the first load and the page's first bridge calls
    // are not missed.
    shell_->set_command_handler([this](shell::Call& call) { return handle(call); });
    shell_->set_page_loaded_handler([this] { loads_++; });
    // loads_ counts every finished load, later navigations included; tests save its value and wait
    // for it to rise to see a new load.
    ASSERT_TRUE(shell_->pump_until([&] { return loads_ > 0; }, 60s)) << "the page never loaded";
  }

  // The name is recorded before answering, so calls_ also lists names the table does not know. No
  // emit target is passed, so "emit" falls through and is treated as unknown here.
  bool handle(shell::Call& call) {
    calls_.push_back(call.name);
    return shell_test::answer_test_command(
        call,
        R"({"running":true,"starting":false,"encoder":0,"recording_secs":3,"buffered_secs":2,"max_secs":30,"last_error":null})");
  }

  GtkWindow* window() { return GTK_WINDOW(shell_->native_window()); }

  int loads_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(WebKitShell, ModuleScriptRunsAndThePolicyBlocksInlineScript) {
  start();
  // The page's module script ran (it drew its icons) and reached the bridge.
  EXPECT_TRUE(
      shell_->pump_until([&] { return std::count(calls_.begin(), calls_.end(), "get_settings") > 0; }, 30s));
  // Icons inside `.ic` show that the module script ran; the get_settings call awaited above shows
  // it reached the bridge.
  EXPECT_EQ(page("return document.querySelectorAll('.ic > svg').length > 0;"), true);

  // The script tries an inline script, eval and a data: iframe, collecting the directive of each
  // securitypolicyviolation event. It then polls up to 400 × 50 ms = 20 s for a script-src report,
  // because that report arrives as a separate event after appendChild has returned.
  json r = page(R"JS(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    let evalBlocked = false;
    try { eval('window.__evalRan = true'); } catch (e) { evalBlocked = e instanceof EvalError; }
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,<p>x</p>';
    document.body.appendChild(frame);
    // The report of the refused script comes as an event of its own.
    for (let i = 0; i < 400 && !violations.some((v) => v.startsWith('script-src')); i++)
      await new Promise((r) => setTimeout(r, 50));
    return { inline: !!window.__inlineRan, eval: !!window.__evalRan, evalBlocked, violations };
  )JS");
  // __inlineRan being unset shows the inline script element was refused outright.
  EXPECT_EQ(r["inline"], false);
  EXPECT_EQ(r["eval"], false);
  EXPECT_EQ(r["evalBlocked"], true);
  ASSERT_TRUE(r["violations"].is_array());
  bool script_violation = false;
  // rfind(prefix, 0) == 0 is a starts-with test, so a directive such as script-src-elem also
  // counts as a script violation.
  for (const auto& v : r["violations"]) script_violation |= v.get<std::string>().rfind("script-src", 0) == 0;
  EXPECT_TRUE(script_violation) << r.dump();
}

TEST_F(WebKitShell, CommandsAnswerAndErrorsArriveAsPlainText) {
  start();
  // One script covers each kind of answer: the status JSON passed through, echo of given
  // arguments, no arguments, explicit null, a byte payload, an answer from a worker thread, an
  // error, an unknown name, and two API calls that the bridge answers with refusals.
  json r = page(R"JS(
    const api = window.global_api_object;
    const { invoke } = api.core;
    const failure = async (p) => {
      try { return { resolved: await p }; } catch (e) { return { type: typeof e, text: e }; }
    };
    return {
      status: await invoke('get_status'),
      echo: await invoke('echo', { path: 'C:\\clips\\ñ "q"', n: 1.5, list: [1, null] }),
      none: await invoke('echo'),
      nullArgs: await invoke('echo', null),
      bytes: await invoke('echo', new Uint8Array([1, 2, 3])),
      later: await invoke('later'),
      fail: await failure(invoke('fail')),
      unknown: await failure(invoke('Get_status')),
      updater: await failure(api.updater.check()),
      dialog: await failure(api.dialog.open({ directory: true })),
    };
  )JS");
  EXPECT_EQ(r["status"]["buffered_secs"], 2);
  // The round trip keeps backslashes, quotes, non-ASCII text, a float and a null inside a list
  // unchanged, since echo replies with args_json as its own value.
  EXPECT_EQ(r["echo"], json::parse(R"({"path":"C:\\clips\\ñ \"q\"","n":1.5,"list":[1,null]})"));
  // invoke without arguments reaches the handler as an empty object, while an explicit null stays
  // null.
  EXPECT_EQ(r["none"], json::object());
  EXPECT_EQ(r["nullArgs"], nullptr);
  // The table answers the string "bytes" whenever bytes_payload is set, so this only shows the
  // Uint8Array was flagged as bytes, not its contents.
  EXPECT_EQ(r["bytes"], "bytes");
  EXPECT_EQ(r["later"], "done");
  EXPECT_EQ(r["fail"], json::parse(R"({"type":"string","text":"No hay ninguna actualización disponible"})"));
  // Names are case-sensitive: Get_status does not match get_status, the table returns false, and
  // the shell answers "Command Get_status not found". Every rejection here is a plain string
  // (typeof "string"), not an Error.
  EXPECT_EQ(r["unknown"], json::parse(R"({"type":"string","text":"Command Get_status not found"})"));
  EXPECT_EQ(r["updater"], json::parse(R"({"type":"string","text":"updater.check not allowed"})"));
  EXPECT_EQ(r["dialog"], json::parse(R"({"type":"string","text":"dialog.open not allowed"})"));
}

TEST_F(WebKitShell, NativeEventsReachListenersWithTheirPayload) {
  start();
  ASSERT_EQ(page(R"JS(
    window.__got = [];
    const { listen } = window.global_api_object.event;
    window.__unlisten = await listen('clip-saved', (e) => window.__got.push({ event: e.event, payload: e.payload }));
    await listen('update-none', (e) => window.__got.push({ event: e.event, payload: e.payload }));
    return true;
  )JS"),
            true);
  // Emitted from other threads, as the engine and the service link do.
  std::thread([&] {
    // The emits run on another thread that is joined before any pumping, so the page sees them
    // only once pump_until runs the main loop.
    shell_->emit("clip-saved", R"({"file_name":"clip «1».mp4","seconds":30,"url":null})");
    shell_->emit("nobody-listens", "1");
    // A payload that is not JSON is dropped, so the listeners collect two entries from these four
    // emits, not three.
    shell_->emit("clip-saved", "not json");  // cannot be delivered: dropped
    shell_->emit("update-none", "null");
  }).join();
  // got runs a fresh page script on each call, so every call reads window.__got anew.
  auto got = [&] { return page("return window.__got;"); };
  ASSERT_TRUE(shell_->pump_until([&] { return got().size() >= 2; }, 30s));
  EXPECT_EQ(
      got(),
      json::parse(R"([{"event":"clip-saved","payload":{"file_name":"clip «1».mp4","seconds":30,"url":null}},
                                  {"event":"update-none","payload":null}])"));

  // After unlistening clip-saved, only update-none may arrive: the list grows from 2 to exactly 3
  // and its third entry is update-none. A clip-saved delivered first would sit at index 2 and fail
  // the check.
  EXPECT_EQ(page("window.__unlisten(); return true;"), true);
  shell_->emit("clip-saved", "{}");
  shell_->emit("update-none", "null");
  ASSERT_TRUE(shell_->pump_until([&] { return got().size() >= 3; }, 30s));
  EXPECT_EQ(got().size(), 3u);
  EXPECT_EQ(got()[2]["event"], "update-none");
}

TEST_F(WebKitShell, NavigationAwayFromTheAppOriginIsRefused) {
  start();
  // page_uri is saved to compare after each attempt; any accepted navigation would change it.
  const std::string home = shell_->page_uri();
  EXPECT_EQ(home, "app://localhost/index.html");
  // Each attempt is refused by our policy (counted) or earlier by WebKit itself; either way
  // the page stays ours.
  struct Case {
    const char* how;
    std::string script;
    // True when the shell's policy sees the request and raises refused_navigations; false when
    // WebKit refuses first, so there is no count to wait for.
    bool reaches_policy;
  } cases[] = {
      {"link to the web", "location.href = 'https://example.com/'; return true;", true},
      {"data document", "location.href = 'data:text/html,<script>1</script>'; return true;", true},
      {"blank page", "location.href = 'about:blank'; return true;", true},
      {"look-alike origin", "location.href = 'app://localhost.evil/'; return true;", true},
      {"local file from the page", "location.href = 'file:///etc/hostname'; return true;", false},
      {"new window", "return window.open('app://localhost/index.html') === null;", false},
      {"link in a new tab",
       "const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank';"
       "document.body.appendChild(a); a.click(); return true;",
       true},
  };
  for (const auto& c : cases) {
    // Each case saves the counter first, so only its own refusal can satisfy the wait.
    int before = shell_->refused_navigations();
    EXPECT_EQ(page(c.script), true) << c.how;
    if (c.reaches_policy) {
      EXPECT_TRUE(shell_->pump_until([&] { return shell_->refused_navigations() > before; }, 30s)) << c.how;
    } else {
      // With nothing to wait for, this pumps for a fixed 500 ms (the predicate is always false),
      // giving a wrongly accepted navigation time to show in page_uri.
      shell_->pump_until([] { return false; }, 500ms);
    }
    EXPECT_EQ(shell_->page_uri(), home) << c.how;
    // The bridge still being a function shows the document was not replaced by something loaded
    // without it.
    EXPECT_EQ(page("return typeof window.global_api_object.core.invoke;"), "function") << c.how;
  }
  // A file dropped on the window, or any load from outside the page, is refused the same way.
  for (const char* uri : {"file:///etc/hostname", "https://example.com/"}) {
    int before = shell_->refused_navigations();
    // Loads started from the native side go through the same policy as those the page starts.
    shell_->load_uri(uri);
    EXPECT_TRUE(shell_->pump_until([&] { return shell_->refused_navigations() > before; }, 30s)) << uri;
    EXPECT_EQ(shell_->page_uri(), home) << uri;
  }
  // Our own pages still navigate, and a path without an asset gets the start page.
  int loads = loads_;
  // This path has no asset, so the start page is served; a new load, the start page's title and a
  // working bridge show it loaded as an app page.
  shell_->load_uri("app://localhost/settings");
  ASSERT_TRUE(shell_->pump_until([&] { return loads_ > loads; }, 30s));
  EXPECT_EQ(page("return document.title;"), "BrivonClips");
  EXPECT_EQ(page("return (await window.global_api_object.core.invoke('app_info')).version;"), "0.2.8");
}

TEST_F(WebKitShell, WindowIsCreatedHiddenFromTheConfiguration) {
  start();
  // start only waits for the page; the window stays unmapped until show_main_window.
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(window())));
  EXPECT_FALSE(shell_->main_window_visible());
  EXPECT_STREQ(gtk_window_get_title(window()), "BrivonClips");
  // The program's own icon, in its three embedded sizes.
  std::vector<int> icon_sizes;
  // The returned list is a copy whose pixbufs the caller does not own, so only the list is freed.
  GList* icons = gtk_window_get_default_icon_list();
  for (GList* it = icons; it; it = it->next) icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(it->data)));
  g_list_free(icons);
  // Vector equality also checks order: 32, then 128, then 256.
  EXPECT_EQ(icon_sizes, (std::vector<int>{32, 128, 256}));

  shell_->show_main_window();
  ASSERT_TRUE(shell_->pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }, 30s));
  EXPECT_TRUE(shell_->main_window_visible());
  int w = 0, h = 0;
  gtk_window_get_size(window(), &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(880, 640));
  // Centred on the 1280×1024 screen.
  int x = 0, y = 0;
  // The position is polled until x is positive or 5 s pass, refreshing x and y on each try.
  shell_->pump_until(
      [&] {
        gtk_window_get_position(window(), &x, &y);
        return x > 0;
      },
      5s);
  // Centred means (1280 − 880) / 2 = 200 and (1024 − 640) / 2 = 192, each within 40 px.
  EXPECT_NEAR(x, (1280 - 880) / 2, 40);
  EXPECT_NEAR(y, (1024 - 640) / 2, 40);

  // A request for 300×200 must not shrink the window below 720×520; only these lower bounds are
  // checked.
  gtk_window_resize(window(), 300, 200);
  shell_->pump_until([] { return false; }, 500ms);
  gtk_window_get_size(window(), &w, &h);
  EXPECT_GE(w, 720);
  EXPECT_GE(h, 520);

  // A close request goes to the handler; the default without one is to hide.
  int closes = 0;
  // The handler hides the window itself and returns true.
  shell_->set_close_request_handler([&] {
    closes++;
    shell_->hide_main_window();
    return true;
  });
  // gtk_window_close behaves like a window-manager close button, so the request reaches the close
  // handler.
  gtk_window_close(window());
  ASSERT_TRUE(shell_->pump_until([&] { return !gtk_widget_get_mapped(GTK_WIDGET(window())); }, 30s));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(shell_->main_window_visible());
  // The page lives on behind the hidden window.
  EXPECT_EQ(page("return (await window.global_api_object.core.invoke('echo', {a: 1})).a;"), 1);
}

TEST_F(WebKitShell, SecondLaunchReachesTheRunningShell) {
  const std::string dir = fixtures::make_temp_dir("webkit_instance");
  // Claiming in a private folder makes this process the primary instance; its handle goes into the
  // options, so the shell receives later launches.
  auto claim = shell::claim_single_instance({"brivonclips"}, dir);
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_TRUE(claim->primary);
  shell::ShellOptions options;
  options.instance = std::move(claim->primary);
  start(std::move(options));
  std::vector<std::string> got;
  shell_->set_second_instance_handler([&](const std::vector<std::string>& args, const std::string&) {
    got = args;
    shell_->show_main_window();
  });
  fixtures::CmdResult second;
  // The probe runs on another thread because fixtures::run waits for it to end, while receiving
  // its hand-off needs this thread pumping the main loop.
  std::thread launch([&] { second = fixtures::run({PROBE, dir, dir + "/unused", "--minimized"}, {}, 30s); });
  bool arrived = shell_->pump_until([&] { return !got.empty(); }, 20s);
  // The thread is joined before any assertion, so it never outlives second or got, even after a
  // failed wait.
  launch.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(second.status, 0) << second.err;
  // The handler gets the second launch's full argument list, program path first.
  EXPECT_EQ(got, (std::vector<std::string>{PROBE, dir, dir + "/unused", "--minimized"}));
  EXPECT_TRUE(shell_->pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window())); }, 30s));
}

TEST_F(WebKitShell, TerminationSignalTakesTheExitPath) {
  start();
  int exits = 0;
  shell_->set_exit_handler([&] { exits++; });
  // SIGTERM is raised from the callback passed to run; the shell must turn it into one call of the
  // exit handler and a zero return instead of the default termination.
  int code = shell_->run([] { ::raise(SIGTERM); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(exits, 1);
}

// The folder picker, answered through the toolkit's own dialog as a user would.
TEST_F(WebKitShell, FolderPickerAnswersTheChosenFolderOrNothing) {
  ::unsetenv("BRIVON_TEST_PICK_FOLDER");
  start();
  const std::string base = fixtures::make_temp_dir("picker");
  const std::string start_dir = base + "/inicio";
  // The non-ASCII name checks that the chosen path comes back unchanged.
  const std::string chosen = base + "/Vídeos «clips»";
  for (const auto& d : {start_dir, chosen}) std::filesystem::create_directories(d);

  // Polls up to 20 s for a visible file chooser among the toplevels and returns null if none
  // appeared. The widgets in the list are not referenced, so only the list is freed.
  auto open_dialog = [&] {
    GtkWidget* dialog = nullptr;
    shell_->pump_until(
        [&] {
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            if (GTK_IS_FILE_CHOOSER(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
              dialog = GTK_WIDGET(l->data);
          }
          g_list_free(all);
          return dialog != nullptr;
        },
        20s);
    return dialog;
  };
  struct Case {
    const char* what;
    bool accept;
    std::optional<std::string> expected;
  } cases[] = {{"a chosen folder", true, chosen}, {"a cancelled dialog", false, std::nullopt}};
  for (const auto& c : cases) {
    bool done = false;
    // got starts as "unset" rather than nullopt, so a callback that never ran cannot pass as the
    // expected nullopt of a cancel.
    std::optional<std::string> got = "unset";
    shell_->pick_folder(start_dir, [&](std::optional<std::string> path) {
      done = true;
      got = std::move(path);
    });
    GtkWidget* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr) << c.what;
    // The dialog opens in the folder it was given (it reads it in the background).
    std::string current;
    shell_->pump_until(
        [&] {
          // gtk_file_chooser_get_current_folder returns a new string or null; it is copied and
          // freed on every poll.
          gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
          current = folder ? folder : "";
          g_free(folder);
          return current == start_dir;
        },
        10s);
    EXPECT_EQ(current, start_dir) << c.what;
    if (c.accept) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen.c_str());
      // A fixed 300 ms pump lets the chooser settle on the new folder before the accept response.
      shell_->pump_until([] { return false; }, 300ms);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(shell_->pump_until([&] { return done; }, 20s)) << c.what;
    // Accepting gives the chosen path; cancelling gives nullopt.
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// The theme setting reaches the page's colour-scheme query.
TEST_F(WebKitShell, ThemeFollowsTheSetting) {
  start();
  const std::string query = "return matchMedia('(prefers-color-scheme: dark)').matches;";
  // The theme goes dark, light, then dark again, so a switch back is checked as well as a first
  // change.
  for (const auto& [theme, dark] : {std::pair{"dark", true}, {"light", false}, {"dark", true}}) {
    shell_->set_theme(theme);
    // While the page script fails, page returns an "error: …" string, which never equals a bool,
    // so the wait continues.
    EXPECT_TRUE(shell_->pump_until([&] { return page(query) == dark; }, 30s)) << theme;
  }
}

#ifdef BRIVON_TEST_TRANSPORT
// The websocket transport of test builds: token, calls and events, with a real websocket client.
TEST_F(WebKitShell, TestTransportCarriesCallsAndEventsForTheTokenOnly) {
  // The shell, built inside start, writes its port and token to this file; the variable is cleared
  // once start returns.
  const std::string file = fixtures::make_temp_dir("transport") + "/transport.json";
  ::setenv("BRIVON_TEST_TRANSPORT_FILE", file.c_str(), 1);
  start();
  ::unsetenv("BRIVON_TEST_TRANSPORT_FILE");
  std::ifstream in(file);
  json info = json::parse(in, nullptr, false);
  ASSERT_TRUE(info.is_object());
  const int port = info["port"];
  const std::string token = info["token"];
  // The token is at least 32 characters long.
  EXPECT_GE(token.size(), 32u);

  // One websocket and what became of it; the connect callbacks set these fields and pump_until
  // predicates read them, all on the main thread.
  struct Client {
    SoupWebsocketConnection* ws = nullptr;
    bool failed = false, closed = false;
    std::vector<json> frames;
  };
  SoupSession* session = soup_session_new();
  // The handshake is asynchronous: its result lands in the callback during a later pump. The
  // Client is passed by pointer and both Clients live until the test ends.
  auto connect = [&](const std::string& t, Client& c) {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/bridge?token=" + t;
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    soup_session_websocket_connect_async(
        session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Client*>(data);
          c->ws = soup_session_websocket_connect_finish(SOUP_SESSION(src), res, nullptr);
          if (!c->ws) {
            c->failed = true;
            return;
          }
          g_signal_connect(c->ws, "message",
                           G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer d) {
                             gsize n = 0;
                             auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                             // Frames are parsed with exceptions off, so a frame that is not JSON
                             // is stored as a discarded value instead of throwing.
                             static_cast<Client*>(d)->frames.push_back(json::parse(p, p + n, nullptr, false));
                           }),
                           c);
          g_signal_connect(c->ws, "closed", G_CALLBACK(+[](SoupWebsocketConnection*, gpointer d) {
                             static_cast<Client*>(d)->closed = true;
                           }),
                           c);
        },
        &c);
    g_object_unref(msg);
  };

  Client intruder;
  // A client with a different token of the same length must get no frames and cause no command.
  connect(std::string(token.size(), '0'), intruder);
  ASSERT_TRUE(shell_->pump_until([&] { return intruder.failed || intruder.closed || intruder.ws; }, 30s));
  // The server may refuse the handshake or accept and then close; if the connection is still open,
  // a call is sent to show it gets no answer.
  if (intruder.ws && !intruder.closed) {
    soup_websocket_connection_send_text(intruder.ws, R"({"id":1,"cmd":"echo","args":"{}"})");
    shell_->pump_until([&] { return intruder.closed; }, 30s);
  }
  EXPECT_TRUE(intruder.failed || intruder.closed);
  EXPECT_TRUE(intruder.frames.empty());
  // calls_ shows that the call never reached the handler.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "echo"), 0);

  Client c;
  connect(token, c);
  ASSERT_TRUE(shell_->pump_until([&] { return c.ws || c.failed; }, 30s));
  ASSERT_TRUE(c.ws);
  // Four calls and one event go out together and may be answered in any order, so frames are
  // matched by id, numeric or string, not by position.
  soup_websocket_connection_send_text(c.ws, R"({"id":1,"cmd":"echo","args":"{\"a\":[1,2]}","bytes":false})");
  soup_websocket_connection_send_text(c.ws, R"({"id":"two","cmd":"fail","args":"{}"})");
  soup_websocket_connection_send_text(c.ws, R"({"id":3,"cmd":"nope","args":"{}"})");
  soup_websocket_connection_send_text(c.ws, R"({"id":4,"cmd":"later","args":"{}"})");
  shell_->emit("status-changed", "null");
  // Five frames are awaited: four answers and the event.
  ASSERT_TRUE(shell_->pump_until([&] { return c.frames.size() >= 5; }, 30s));
  // find returns a null JSON value when no frame carries the id, which then fails the comparison.
  auto find = [&](const json& id) {
    for (const auto& f : c.frames)
      if (f.contains("id") && f["id"] == id) return f;
    return json();
  };
  EXPECT_EQ(find(1), json::parse(R"({"id":1,"ok":true,"value":{"a":[1,2]}})"));
  EXPECT_EQ(find("two"),
            json::parse(R"({"id":"two","ok":false,"error":"No hay ninguna actualización disponible"})"));
  EXPECT_EQ(find(3), json::parse(R"({"id":3,"ok":false,"error":"Command nope not found"})"));
  EXPECT_EQ(find(4), json::parse(R"({"id":4,"ok":true,"value":"done"})"));
  bool event = false;
  for (const auto& f : c.frames) event |= f == json::parse(R"({"event":"status-changed","payload":null})");
  EXPECT_TRUE(event);

  // The intruder holds a connection only if its handshake produced one.
  if (intruder.ws) g_object_unref(intruder.ws);
  // The connection is closed normally and given up to 5 s to report closed before the last
  // references are dropped.
  soup_websocket_connection_close(c.ws, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
  shell_->pump_until([&] { return c.closed; }, 5s);
  g_object_unref(c.ws);
  g_object_unref(session);
}
#endif

}  // namespace
