// Desktop notifications over the real freedesktop protocol, against a recording server.
#include "shell/notifier.h"

#include <gtest/gtest.h>

#include "fixtures/fixtures.h"
#include "common/tray_test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(Notifier, ShowsTitleAndPlainTextBody) {
  fixtures::DbusSession bus;
  auto dir = fixtures::make_temp_dir("notifier");
  tray_test::NotifyMonitor monitor(dir);
  ASSERT_TRUE(monitor.ready());
  auto notifier = shell::make_notifier("BrivonClips");
  notifier->show("Clip de <i>ana</i>", "Kick \u00b7 30 s & <b>más</b>");
  notifier->show("Clip guardado", "BrivonClip_2025-01-01_10-00-00.mp4 \u00b7 30 s");
  ASSERT_TRUE(fixtures::wait_until([&] { return monitor.calls().size() >= 2; }, 20s));
  auto calls = monitor.calls();
  EXPECT_EQ(calls[0]["app_name"], "BrivonClips");
  EXPECT_EQ(calls[0]["summary"], "Clip de <i>ana</i>");
  // The server reads bodies as markup: outside text must arrive escaped.
  EXPECT_EQ(calls[0]["body"], "Kick \u00b7 30 s &amp; &lt;b&gt;más&lt;/b&gt;");
  EXPECT_EQ(calls[1]["summary"], "Clip guardado");  // in the order shown
}

TEST(Notifier, AMissingServerIsLoggedAndTheNextOneStillShows) {
  fixtures::DbusSession bus;
  auto dir = fixtures::make_temp_dir("notifier-missing");
  testing::internal::CaptureStderr();
  {
    auto notifier = shell::make_notifier("BrivonClips");
    notifier->show("BrivonClips", "Grabación reanudada.");
  }  // the destructor shows what is queued before it returns
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[app] no se pudo mostrar la notificación"), std::string::npos) << err;

  tray_test::NotifyMonitor monitor(dir);
  ASSERT_TRUE(monitor.ready());
  auto notifier = shell::make_notifier("BrivonClips");
  notifier->show("BrivonClips", "Grabación en pausa. No se guarda nada de la pantalla.");
  ASSERT_TRUE(fixtures::wait_until([&] { return monitor.calls().size() == 1; }, 20s));
}

}  // namespace
