// The page in the program's own web view (WebKitGTK under a private X server): its style sheet,
// module scripts and logos are served with types WebKit accepts, the theme follows the
// desktop's colour scheme while the page is open, navigation switches pages, and the account,
// voice and update views follow their events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "page_fixture.h"
#include "shell/gtk/gtk_shell.h"
#include "webkit_suite.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the desktop's colour scheme is, as the web view reads it.
void set_desktop_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

class PageInWebKit : public shell_test::WebKitSuite {
 protected:
  // Builds the shell answering from the fixture, shows the window and waits until the page
  // has finished its start-up.
  void start() {
    make_shell();
    if (!shell_) return;
    shell_->set_command_handler([this](shell::Call& call) { return fixture_.answer(call); });
    shell_->show_main_window();
    ASSERT_TRUE(shell_->pump_until(
        [&] { return page("return document.documentElement.dataset.ready || null;") == "1"; }, 60s))
        << "the page never finished its start-up";
  }

  int count(const std::string& command) const {
    return static_cast<int>(std::count(fixture_.calls.begin(), fixture_.calls.end(), command));
  }

  shell_test::PageFixture fixture_;
};

// The look as the page shows it: the sidebar's colour and width from the style sheet, the
// theme and the logo that the script chose, the logo decoded, the icons drawn.
const char* kLook = R"JS(
  const side = getComputedStyle(document.querySelector('.side'));
  const logo = document.getElementById('logo');
  await (logo.complete ? Promise.resolve() : new Promise((r) => logo.addEventListener('load', r, { once: true })));
  return {
    theme: document.documentElement.dataset.theme,
    side: side.backgroundColor,
    width: side.width,
    text: getComputedStyle(document.body).color,
    logo: logo.getAttribute('src'),
    logoWidth: logo.naturalWidth,
    icons: document.querySelectorAll('.ic[data-ic]').length,
    drawn: document.querySelectorAll('.ic[data-ic] > svg').length,
  };
)JS";

TEST_F(PageInWebKit, StyleSheetScriptsAndLogosAreInEffectAndTheThemeFollowsTheDesktop) {
  fixture_.settings["theme"] = "system";
  start();
  set_desktop_dark(true);
  ASSERT_TRUE(shell_->pump_until([&] { return page(kLook)["theme"] == "dark"; }, 30s));
  json dark = page(kLook);
  EXPECT_EQ(dark["theme"], "dark");
  EXPECT_EQ(dark["side"], "rgb(18, 20, 18)");
  EXPECT_EQ(dark["width"], "252px");
  EXPECT_EQ(dark["text"], "rgb(244, 246, 243)");
  EXPECT_EQ(dark["logo"], "img/logo-white.png");
  EXPECT_EQ(dark["logoWidth"], 128);
  EXPECT_GT(dark["icons"].get<int>(), 40);
  EXPECT_EQ(dark["drawn"], dark["icons"]);

  // The desktop turns light while the page is open: no settings change, no reload.
  const int loads = count("get_settings");
  set_desktop_dark(false);
  ASSERT_TRUE(shell_->pump_until([&] { return page(kLook)["theme"] == "light"; }, 30s));
  json light = page(kLook);
  EXPECT_EQ(light["side"], "rgb(236, 238, 234)");
  EXPECT_EQ(light["text"], "rgb(20, 23, 20)");
  EXPECT_EQ(light["logo"], "img/logo-black.png");
  EXPECT_EQ(light["logoWidth"], 128);
  EXPECT_EQ(count("get_settings"), loads);
  EXPECT_EQ(count("save_settings"), 0);

  set_desktop_dark(true);
  EXPECT_TRUE(shell_->pump_until([&] { return page(kLook)["side"] == "rgb(18, 20, 18)"; }, 30s));
}

TEST_F(PageInWebKit, ThemeSettingWinsOverTheDesktop) {
  fixture_.settings["theme"] = "light";
  start();
  set_desktop_dark(true);
  shell_->pump_until([] { return false; }, 300ms);
  json look = page(kLook);
  EXPECT_EQ(look["theme"], "light");
  EXPECT_EQ(look["side"], "rgb(236, 238, 234)");
  EXPECT_EQ(look["logo"], "img/logo-black.png");
}

TEST_F(PageInWebKit, NavigationShowsOnePageAndLoadsItsData) {
  start();
  auto go = [&](const std::string& page_name) {
    return page("document.querySelector('#nav button[data-page=\"" + page_name +
                "\"] span[data-i18n]').click();" +
                R"JS(
      const shown = [...document.querySelectorAll('section.page')]
        .filter((s) => getComputedStyle(s).display !== 'none').map((s) => s.dataset.page);
      const active = [...document.querySelectorAll('#nav button.active')].map((b) => b.dataset.page);
      return { shown, active };)JS");
  };
  struct Case {
    const char* page;
    const char* loads;  // the command the page reloads its data with, or nothing
  } cases[] = {{"library", "list_clips"}, {"clips", "list_monitors"}, {"general", nullptr},
               {"account", nullptr},      {"about", nullptr},         {"home", "list_clips"}};
  for (const auto& c : cases) {
    const int before = c.loads ? count(c.loads) : 0;
    json r = go(c.page);
    EXPECT_EQ(r["shown"], json::array({c.page})) << c.page;
    EXPECT_EQ(r["active"], json::array({c.page})) << c.page;
    if (c.loads) {
      EXPECT_TRUE(shell_->pump_until([&] { return count(c.loads) > before; }, 30s)) << c.page;
    }
  }
  EXPECT_GE(count("list_mics"), 2);  // start-up, then the Recording page
}

// The account, voice and update views in the web view itself, from the events the program
// sends: outside texts stay text, the sidebar's update button shows despite its own display,
// and the diagnostics land on the desktop's clipboard.
TEST_F(PageInWebKit, AccountVoiceAndUpdateViewsFollowTheirEventsAndDiagnosticsReachTheClipboard) {
  start();
  const std::string diagnostics = "BrivonClips 0.2.8 · Debian\nCuenta BrivonBot: vinculada · conectada\n";
  shell_->set_command_handler([this, diagnostics](shell::Call& call) {
    if (call.name != "copy_diagnostics") return fixture_.answer(call);
    call.reply.ok(json(diagnostics).dump());
    return true;
  });
  const std::string channel = "<img src=x onerror=window.__injected=1>canal";
  shell_->emit("cloud-changed", json{{"linked", true},
                                     {"connected", true},
                                     {"channel", channel},
                                     {"premium", false},
                                     {"max_secs", 30},
                                     {"user_code", nullptr},
                                     {"verify_url", nullptr},
                                     {"last_error", "viejo"},
                                     {"server", "x"},
                                     {"voice_enabled", true}}
                                    .dump());
  shell_->emit("voice-changed", R"({"model_ready":false,"downloading":true,"progress":0,"listening":false,)"
                                R"("thinking":false,"error":null,"last":null})");
  shell_->emit("update-changed", R"({"current":"0.2.8","checking":false,"available":"0.3.0","notes":"",)"
                                 R"("progress":null,"installing":false,"error":null,"last_check":null})");
  const char* shown = R"JS(
    const b = document.getElementById('upd-btn');
    return {
      title: document.querySelector('#acc h3').textContent,
      badge: document.querySelector('#acc .conn') ? document.querySelector('#acc .conn').className : null,
      images: document.querySelectorAll('#acc img').length,
      error: document.getElementById('acc-error').hidden,
      pill: !document.getElementById('hero-cloud').hidden,
      model: document.getElementById('voice-model-d').textContent,
      update: getComputedStyle(b).display !== 'none' ? document.getElementById('upd-btn-tx').textContent : null,
      injected: window.__injected || null,
    };)JS";
  ASSERT_TRUE(shell_->pump_until([&] { return page(shown)["update"] == "Actualizar a v0.3.0"; }, 20s))
      << page(shown);
  EXPECT_EQ(page(shown), json({{"title", channel},
                               {"badge", "conn ok"},
                               {"images", 1},
                               {"error", true},
                               {"pill", true},
                               {"model", "Descargando… 0%"},
                               {"update", "Actualizar a v0.3.0"},
                               {"injected", nullptr}}));

  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "antes", -1);
  EXPECT_EQ(page("document.getElementById('diag-copy').click(); return null;"), nullptr);
  const char* message = "const t = document.getElementById('toast'); return t.hidden ? null : t.textContent;";
  ASSERT_TRUE(shell_->pump_until([&] { return page(message).is_string(); }, 20s));
  EXPECT_EQ(page(message), "Diagnóstico copiado. Pégalo en tu mensaje a soporte.");
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), diagnostics);
  g_free(text);
}

}  // namespace
