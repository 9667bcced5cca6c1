// Opening clips, folders and addresses through the desktop's default handlers. A private
// desktop set-up (XDG folders with a recording handler, a private session bus with a fake
// file manager) shows exactly what reaches the handler: one argument, the text as sent, never
// a shell's reading of it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "app/handlers.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GIO reads the XDG folders once, at its first use: they are set before main().
struct Desktop {
  std::string root, record;
  Desktop() {
    root = fs::temp_directory_path() / ("brivon-opener-" + std::to_string(::getpid()));
    fs::create_directories(root + "/data/applications");
    fs::create_directories(root + "/config");
    record = root + "/opened";
    std::string recorder = root + "/recorder.sh";
    // Each argument on its own NUL-terminated record, appended.
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << record
                            << "'\nprintf '\\n' >> '" << record << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(root + "/data/applications/rec-file.desktop")
        << "[Desktop Entry]\nType=Application\nName=RecFile\nExec=" << recorder
        << " %f\nMimeType=video/mp4;inode/directory;\n";
    std::ofstream(root + "/data/applications/rec-url.desktop")
        << "[Desktop Entry]\nType=Application\nName=RecUrl\nExec=" << recorder
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(root + "/config/mimeapps.list")
        << "[Default Applications]\nvideo/mp4=rec-file.desktop\ninode/directory=rec-file.desktop\n"
           "x-scheme-handler/https=rec-url.desktop\nx-scheme-handler/http=rec-url.desktop\n";
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root + "/none").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);  // the MIME database
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~Desktop() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
} desktop;

// The launches seen so far: each one's argument list.
std::vector<std::vector<std::string>> launches() {
  std::ifstream in(desktop.record, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); i++)
      if (line[i] == '\0') {
        args.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    out.push_back(args);
  }
  return out;
}

void pump_main_loop() {
  while (g_main_context_iteration(nullptr, false)) {
  }
}

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(desktop.record);
    dir_ = fixtures::make_temp_dir("opener");
    app_ = std::make_shared<testing_support::FakeApp>();
  }
  // Runs a command, then waits until `n` launches were recorded in all (and a little more
  // for one that should not come).
  std::vector<std::vector<std::string>> run(const char* command, const std::string& args, size_t n) {
    auto r = app::run_command(app_, command, args);
    EXPECT_TRUE(r.ok()) << r.error();
    if (r.ok()) {
      EXPECT_EQ(r.value(), "null");
    }
    fixtures::wait_until([&] { pump_main_loop(); return launches().size() >= n; }, 20s);
    return launches();
  }
  std::string dir_;
  std::shared_ptr<testing_support::FakeApp> app_;
};

std::string json_args(const char* key, const std::string& value) {
  nlohmann::json j;
  j[key] = value;
  return j.dump();
}

TEST_F(Opener, ClipsOpenOnlyForAnMp4NameAndReachTheHandlerAsOneArgument) {
  // Quotes, blanks and a command substitution stay inert text.
  std::string hostile = dir_ + "/clip $(id) `id` 'x' \"y\"; true.MP4";
  // An empty file would be "application/x-zerosize": give it the start of an MP4.
  const std::string mp4_head("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);
  std::ofstream(hostile, std::ios::binary) << mp4_head;
  for (const char* other : {"/a.mp4.txt", "/b.mkv", "/c"}) {
    std::ofstream(dir_ + other, std::ios::binary) << mp4_head;
    run("open_clip", json_args("path", dir_ + other), 0);
  }
  auto seen = run("open_clip", json_args("path", hostile), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{hostile});
}

TEST_F(Opener, OnlyHttpsAddressesOpenFromThePage) {
  for (const char* refused : {"http://example.com/", "HTTPS://example.com/", "https:/x", "javascript:alert(1)", ""})
    run("open_url", json_args("url", refused), 0);
  EXPECT_TRUE(launches().empty());
  std::string url = "https://example.com/a?b=$(id)&c='d'";
  auto seen = run("open_url", json_args("url", url), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{url});
  // The pairing may open a plain http address through open_in_browser.
  app::open_in_browser("http://pair.example/code");
  app::open_in_browser("file:///etc/passwd");
  fixtures::wait_until([&] { return launches().size() >= 2; }, 20s);
  seen = launches();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::vector<std::string>{"http://pair.example/code"});
}

TEST_F(Opener, RevealWithoutPathCreatesAndOpensTheClipsFolder) {
  std::string clips = dir_ + "/new clips/BrivonClips";
  app_->make_engine(dir_ + "/buffer", clips, 30);
  auto seen = run("reveal", "{\"path\":null}", 1);
  EXPECT_TRUE(fs::is_directory(clips));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{clips});
}

// A file manager on a private session bus that records ShowItems.
struct FakeFileManager {
  std::vector<std::string> shown;
  guint owner = 0, reg = 0;
  GDBusConnection* bus = nullptr;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    if (std::string(method) == "ShowItems") {
      GVariantIter* it = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(ass)", &it, &startup);
      const gchar* uri;
      while (g_variant_iter_next(it, "&s", &uri)) static_cast<FakeFileManager*>(self)->shown.push_back(uri);
      g_variant_iter_free(it);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  bool start() {
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    reg = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                            this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    bool owned = false;
    owner = g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         [](GDBusConnection*, const gchar*, gpointer o) { *static_cast<bool*>(o) = true; },
                                         nullptr, &owned, nullptr);
    return fixtures::wait_until([&] { pump_main_loop(); return owned; }, 30s);
  }
  void stop() {
    if (owner) g_bus_unown_name(owner);
    if (reg) g_dbus_connection_unregister_object(bus, reg);
    owner = reg = 0;
    pump_main_loop();
  }
};

TEST_F(Opener, RevealShowsTheFileInTheFileManagerElseOpensItsFolder) {
  fixtures::DbusSession session;
  // The name of a file that need not exist goes to the file manager as its URI.
  std::string path = dir_ + "/sub dir/BrivonClip_2026 #1.mp4";
  FakeFileManager fm;
  ASSERT_TRUE(fm.start());
  run("reveal", json_args("path", path), 0);
  ASSERT_TRUE(fixtures::wait_until([&] { pump_main_loop(); return !fm.shown.empty(); }, 20s));
  GFile* f = g_file_new_for_uri(fm.shown.at(0).c_str());
  char* shown_path = g_file_get_path(f);
  EXPECT_EQ(std::string(shown_path), path);
  g_free(shown_path);
  g_object_unref(f);
  EXPECT_TRUE(launches().empty());

  // Without a file manager on the bus the folder holding the file opens instead.
  fm.stop();
  fs::create_directories(dir_ + "/sub dir");
  auto seen = run("reveal", json_args("path", path), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::string>{dir_ + "/sub dir"});
  g_object_unref(fm.bus);
}

}  // namespace
