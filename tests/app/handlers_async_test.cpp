// The waiting commands: the folder picker's answers with a stand-in dialog, and the service
// and updater commands against the real link and updater state.
#include "app/handlers_async.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "cloud/cloud.h"
#include "common/fake_app.h"
#include "engine/engine.h"
#include "fixtures/fixtures.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each test gets a fresh temporary root, a fake application and an engine whose clips folder lies
// under that root. TearDown removes the whole root, so no files carry over from one test to the
// next.
class AsyncCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::make_temp_dir("handlers_async");
    app_ = std::make_shared<testing_support::FakeApp>();
    app_->make_engine((root_ / "buffer").string(), (root_ / "Vídeos/BrivonClips").string(), 30);
  }
  void TearDown() override { fs::remove_all(root_); }

  // pick_folder with a dialog that answers `choice` from another thread (as the main loop
  // would), after recording where it was opened.
  app::Answer pick(std::function<void(std::function<void(std::optional<std::string>)>)> dialog) {
    // wait_for_answer blocks until `done` is called. The dialog may therefore answer from another
    // thread, answer synchronously, drop its callback or throw, and the cases below still expect
    // an answer in every one of those cases.
    return app::wait_for_answer([&](app::AnswerFn done) {
      app::pick_folder_with(
          *app_,
          [&](const std::string& start, std::function<void(std::optional<std::string>)> cb) {
            // Recorded so that each case can check that the dialog opens at the engine's clips
            // folder.
            opened_at_ = start;
            dialog(std::move(cb));
          },
          std::move(done));
    });
  }

  fs::path root_;
  std::shared_ptr<testing_support::FakeApp> app_;
  std::string opened_at_;
};

TEST_F(AsyncCommandsTest, PickFolderAnswersTheChosenPathOrNull) {
  struct Case {
    const char* what;
    std::function<void(std::function<void(std::optional<std::string>)>)> dialog;
    std::string answer;
  };
  // The quotes and the backslash must be escaped in the JSON answer, and the accented letters must
  // arrive unchanged as UTF-8.
  const std::string odd = "/home/ana/Vídeos \"clips\" \\ ñandú";
  // These cases cover a detached-thread answer, a synchronous answer, a callback that is never
  // called and a dialog that throws. Every one of them must end in either a JSON string or null.
  const std::vector<Case> cases = {
      {"chosen folder with accents, quotes and a backslash",
       [&](auto cb) { std::thread([cb, odd] { cb(odd); }).detach(); },
       R"("/home/ana/Vídeos \"clips\" \\ ñandú")"},
      {"cancelled", [](auto cb) { std::thread([cb] { cb(std::nullopt); }).detach(); }, "null"},
      {"a name that is not UTF-8", [](auto cb) { cb(std::string("/srv/caf\xe9")); },
       "\"/srv/caf\xEF\xBF\xBD\""},
      {"dialog dropped without an answer", [](auto) {}, "null"},
      {"dialog failed to open", [](auto) { throw std::runtime_error("no display"); }, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = pick(c.dialog);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.answer);
    EXPECT_EQ(opened_at_, (root_ / "Vídeos/BrivonClips").string());
  }
  // Parsing the answer back gives exactly the original path, so the escaping loses nothing.
  EXPECT_EQ(json::parse(pick([&](auto cb) { cb(odd); }).value()).get<std::string>(), odd);
}

TEST_F(AsyncCommandsTest, PickFolderWithoutAWindowAnswersNull) {
  // The fake application has no window, and the command answers null.
  auto r = app::pick_folder_command(app_, json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "null");
}

TEST_F(AsyncCommandsTest, ServiceAndUpdaterCommandsAnswerAsTheirOperationsSay) {
  auto* c = &app_->make_cloud((root_ / "roaming").string());
  app_->make_updater();
  // The server address is set to a local port where the link attempt cannot reach the server, so
  // the link command fails with the fixed contact-error prefix.
  setenv("BRIVON_SERVER", "http://127.0.0.1:9", 1);

  auto link = app::cloud_link_command(app_, json::object());
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().starts_with("No se pudo contactar con BrivonBot: ")) << link.error();

  // Unlinking succeeds even though nothing was linked, and the link state reads unlinked
  // afterwards.
  auto unlink = app::cloud_unlink_command(app_, json::object());
  ASSERT_TRUE(unlink.ok());
  EXPECT_EQ(*unlink, "null");
  EXPECT_FALSE(c->status().linked);

  // No update has been found, so installing is an error while checking answers null.
  auto install = app::install_update_command(app_, json::object());
  ASSERT_FALSE(install.ok());
  EXPECT_EQ(install.error(), "No hay ninguna actualización disponible");

  auto check = app::check_update_command(app_, json::object());
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*check, "null");
}

}  // namespace
