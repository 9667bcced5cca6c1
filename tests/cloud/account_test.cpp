// The link's state on disk and in memory: account.json (sealed token, the older plain form and
// its migration, strict reading, atomic private writes), uploads.json, the base address, the
// link state's JSON and the local unlink. Real files in private folders.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "cloud/account_file.h"
#include "cloud/cloud.h"
#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using fixtures::read_file;
using fixtures::write_file;
namespace fs = std::filesystem;

// Each test gets fresh private folders (a root, a roaming folder holding account.json and
// uploads.json, and a token protector), an environment guard, and a recorder for the events the
// Cloud under test reports.
class Account : public ::testing::Test {
 protected:
  // Clearing BRIVON_SERVER before each test makes the service address fall back to the built-in
  // one, so status().server has a known value unless a test sets the variable itself.
  void SetUp() override { env_.set("BRIVON_SERVER", std::nullopt); }
  // Produces the token_enc form: the token is sealed by this folder's protector with
  // kTokenEntropy, then base64 encoded.
  std::string sealed(const std::string& token) {
    return cloud::base64_encode(folders_.protector()->protect(token, cloud::kTokenEntropy).value());
  }
  fixtures::EnvGuard env_;
  Folders folders_;
  RecordingEvents events_;
};

// Rules for token choice: a readable sealed token wins over a plain one, and plain_token is then
// false. An empty or null token_enc falls back to the plain token. A token_enc that is present but
// cannot be opened refuses the whole file, even with a plain token beside it.
TEST_F(Account, ReadingTakesASealedOrPlainTokenAndNothingElse) {
  const std::string good = sealed("tok-sealed");
  // A protector built over another folder stands for another user's key, so its sealed token must
  // not open under this test's protector.
  auto other_key = platform::make_token_protector(folders_.root + "/other");
  const std::string foreign = cloud::base64_encode(other_key->protect("tok", cloud::kTokenEntropy).value());
  std::string tampered = good;
  // Swapping one base64 character (A becomes B, anything else becomes A) is always a real change,
  // so the sealed bytes no longer pass the protector's check.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string text;
    // A null pointer marks a text that must give no account at all; otherwise it is the token
    // expected.
    const char* token;  // nullptr: no account
    bool plain = false;
  };
  const std::vector<Case> cases = {
      {"sealed", R"({"server":"https://a.example","channel":"chan","token_enc":")" + good + R"("})",
       "tok-sealed"},
      {"sealed beside plain", R"({"server":"s","channel":"c","token_enc":")" + good + R"(","token":"p"})",
       "tok-sealed"},
      {"plain", R"({"server":"s","channel":"c","token":"t1"})", "t1", true},
      {"empty sealed, plain", R"({"server":"s","channel":"c","token_enc":"","token":"t1"})", "t1", true},
      {"null sealed, plain", R"({"server":"s","channel":"c","token_enc":null,"token":"t1"})", "t1", true},
      {"extra member", R"({"server":"s","channel":"c","token":"t","x":[1]})", "t", true},
      {"other user's key", R"({"server":"s","channel":"c","token_enc":")" + foreign + R"("})", nullptr},
      {"edited", R"({"server":"s","channel":"c","token_enc":")" + tampered + R"("})", nullptr},
      {"unreadable beside plain", R"({"server":"s","channel":"c","token_enc":"AAAA","token":"t"})", nullptr},
      {"not base64", R"({"server":"s","channel":"c","token_enc":"QR=="})", nullptr},
      {"sealed empty token", R"({"server":"s","channel":"c","token_enc":")" + sealed("") + R"("})", nullptr},
      {"sealed non-UTF-8", R"({"server":"s","channel":"c","token_enc":")" + sealed("\xff") + R"("})",
       nullptr},
      {"no token", R"({"server":"s","channel":"c"})", nullptr},
      {"empty token", R"({"server":"s","channel":"c","token":""})", nullptr},
      {"token number", R"({"server":"s","channel":"c","token":5})", nullptr},
      {"no channel", R"({"server":"s","token":"t"})", nullptr},
      {"server number", R"({"server":5,"channel":"c","token":"t"})", nullptr},
      {"duplicate key", R"({"server":"s","channel":"c","token":"t","token":"u"})", nullptr},
      {"trailing word", R"({"server":"s","channel":"c","token":"t"} x)", nullptr},
      {"array", R"([{"server":"s","channel":"c","token":"t"}])", nullptr},
      {"bom", "\xEF\xBB\xBF{\"server\":\"s\",\"channel\":\"c\",\"token\":\"t\"}", nullptr},
      {"not UTF-8", "{\"server\":\"s\xff\",\"channel\":\"c\",\"token\":\"t\"}", nullptr},
  };
  // Each case overwrites account.json and reads it back. Token and plain flag are checked only
  // when an account is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folders_.account(), c.text);
    auto read = cloud::read_account_file(folders_.account(), *folders_.protector());
    ASSERT_EQ(read.has_value(), c.token != nullptr);
    if (!read) continue;
    EXPECT_EQ(read->account.token, c.token);
    EXPECT_EQ(read->plain_token, c.plain);
  }
  // A file that does not exist gives no account, the same as a refused one.
  EXPECT_FALSE(cloud::read_account_file(folders_.root + "/none.json", *folders_.protector()));
}

// A plain-token file links at once on load and is then rewritten sealed, while sealed files are
// left as they are.
TEST_F(Account, LoadLinksFromTheFileAndRewritesOnlyThePlainForm) {
  // An older file: linked at once, then sealed on disk with the extra member gone.
  write_file(folders_.account(),
             R"({"server":"https://a.example","channel":"chan","token":"t-plain","x":1})");
  auto cloud = make_cloud(folders_, events_);
  auto st = cloud->status();
  EXPECT_TRUE(st.linked);
  EXPECT_EQ(st.channel, "chan");
  EXPECT_EQ(st.server, "https://a.example");
  const std::string text = read_file(folders_.account());
  // The plain token must no longer appear anywhere in the rewritten text.
  EXPECT_EQ(text.find("t-plain"), std::string::npos);
  auto j = json::parse(text);
  // Only server, channel and token_enc remain, so the unknown member x was dropped by the rewrite.
  EXPECT_EQ(j.size(), 3u);
  // The rewrite uses the exact two-space indented layout with the members in this order, checked
  // as a prefix because the sealed value differs on each run.
  EXPECT_EQ(
      text.rfind("{\n  \"server\": \"https://a.example\",\n  \"channel\": \"chan\",\n  \"token_enc\": \"", 0),
      0u)
      << text;
  auto read = cloud::read_account_file(folders_.account(), *folders_.protector());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->account.token, "t-plain");
  EXPECT_FALSE(read->plain_token);
  // Migrating to the sealed form is not a link change, so no status event is sent.
  EXPECT_TRUE(events_.changes().empty());

  // Files that give no account are never touched by the load.
  for (const std::string& bad :
       std::vector<std::string>{R"({"server":"s","channel":"c","token_enc":"AAAA","token":"t"})",
                                R"({"server":"s","token":"t"})"}) {
    write_file(folders_.account(), bad);
    auto unlinked = make_cloud(folders_, events_);
    auto s = unlinked->status();
    EXPECT_FALSE(s.linked);
    // An unlinked status carries the defaults: the built-in address, a 30 s maximum, voice on and
    // no last error.
    EXPECT_EQ(s.server, "https://brivonbot.com");
    EXPECT_EQ(s.max_secs, 30u);
    EXPECT_TRUE(s.voice_enabled);
    EXPECT_FALSE(s.last_error);
    // The refused file is byte for byte what was written, so the load never repairs or deletes it.
    EXPECT_EQ(read_file(folders_.account()), bad);
  }
}

// A FIFO or link planted at account.json, or one at uploads.json that leads to no regular file:
// the load neither hangs nor reads /dev/zero for ever; it starts unlinked with no uploads and
// leaves both as they are. account.json is never read through a link, even to a good account.
TEST_F(Account, PlantedFifosAndLinksGiveNothingAndStayAsTheyAre) {
  const std::string uploads = folders_.roaming + "/uploads.json";
  const std::string real_account = folders_.root + "/real-account.json";
  write_file(real_account, R"({"server":"s","channel":"c","token":"t"})");
  using Plant = std::function<void(const std::string&)>;
  // A FIFO would block a plain open for reading until a writer appears.
  const Plant fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  // A link to /dev/zero would give bytes without end.
  const Plant zero = [](const std::string& p) { fs::create_symlink("/dev/zero", p); };
  struct Case {
    const char* name;
    Plant account, uploads;
  };
  const Case cases[] = {
      {"FIFOs", fifo, fifo},
      {"links to /dev/zero", zero, zero},
      {"a link to an account, a link to nothing",
       [&](const std::string& p) { fs::create_symlink(real_account, p); },
       [&](const std::string& p) { fs::create_symlink(folders_.root + "/nothing.json", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folders_.account());
    fs::remove(uploads);
    c.account(folders_.account());
    c.uploads(uploads);
    // symlink_status does not follow links, so these types show whether the load replaced,
    // followed or removed what was planted.
    const auto account_type = fs::symlink_status(folders_.account()).type();
    const auto uploads_type = fs::symlink_status(uploads).type();
    // Stderr is captured only to keep the load's log out of the test output; its text is not
    // checked here.
    testing::internal::CaptureStderr();
    auto cloud = make_cloud(folders_, events_);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cloud->status().linked);
    EXPECT_TRUE(cloud->uploads().empty());
    EXPECT_EQ(fs::symlink_status(folders_.account()).type(), account_type);
    EXPECT_EQ(fs::symlink_status(uploads).type(), uploads_type);
  }
  // The account reached through the link is never read or changed, and the dangling link's target
  // is not created.
  EXPECT_EQ(read_file(real_account), R"({"server":"s","channel":"c","token":"t"})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.root + "/nothing.json")));
}

// uploads.json kept in a dotfiles folder and linked into place: read through the link, and the
// next upload rewrites the linked file (private), the link staying.
TEST_F(Account, ALinkedUploadsIndexIsReadAndWrittenThrough) {
  // The link is relative, so it resolves against the roaming folder to the dotfiles copy.
  const std::string uploads = folders_.roaming + "/uploads.json";
  const std::string target = folders_.root + "/dotfiles/uploads.json";
  fs::create_directories(folders_.root + "/dotfiles");
  write_file(target, R"({"old.mp4":"https://x/old"})");
  // The target starts readable by others, to show that the rewrite makes it 0600.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink("../dotfiles/uploads.json", uploads);
  auto cloud = make_cloud(folders_, events_);
  EXPECT_EQ(cloud->upload_link("old.mp4"), "https://x/old");
  cloud->record_upload("new.mp4", "https://x/new");
  // Entries are written in key order, so new.mp4 comes before old.mp4 whatever the insertion
  // order.
  EXPECT_EQ(read_file(target), R"({"new.mp4":"https://x/new","old.mp4":"https://x/old"})");
  // The link itself survives the write, and only its target is replaced.
  EXPECT_EQ(fs::read_symlink(uploads), "../dotfiles/uploads.json");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An index that stands there and does not read is not overwritten with this run's single new
// entry: it is kept as uploads.json.bad first (a copy of its bytes, or the thing itself moved
// aside, a link as a link) and the log says so.
TEST_F(Account, AnUploadsIndexThatDoesNotReadIsKeptAsBadBeforeItIsRewritten) {
  const std::string uploads = folders_.roaming + "/uploads.json";
  // A valid object followed by 16 MiB (16,777,216 bytes) of spaces: JSON that would parse, refused
  // only by its size.
  const std::string too_big = "{\"a.mp4\":\"https://x/a\"}" + std::string(16u << 20, ' ');
  fs::create_directories(folders_.root + "/elsewhere");
  // This FIFO is the target for the link-to-FIFO case and must still exist at the end.
  ASSERT_EQ(::mkfifo((folders_.root + "/elsewhere/fifo").c_str(), 0600), 0);
  using Plant = std::function<void(const std::string&)>;
  struct Case {
    const char* name;
    Plant plant;
    // Empty for FIFOs and links, where only the type of the .bad entry is compared.
    std::string bytes;  // what the file held, when it is a file of its own
  } cases[] = {
      {"over its size limit", [&](const std::string& p) { write_file(p, too_big); }, too_big},
      {"broken JSON", [](const std::string& p) { write_file(p, "{\"a.mp4\":\"https://x/a\""); },
       "{\"a.mp4\":\"https://x/a\""},
      {"an entry that is not text", [](const std::string& p) { write_file(p, R"({"a.mp4":5})"); },
       R"({"a.mp4":5})"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ""},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, ""},
      {"a link to a FIFO",
       [&](const std::string& p) { fs::create_symlink(folders_.root + "/elsewhere/fifo", p); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(uploads);
    fs::remove(uploads + ".bad");
    c.plant(uploads);
    // Recorded before the load, because the .bad entry must have this same type: a link kept as a
    // link, a FIFO moved aside rather than read.
    const auto type = fs::symlink_status(uploads).type();
    testing::internal::CaptureStderr();
    auto cloud = make_cloud(folders_, events_);
    EXPECT_TRUE(cloud->uploads().empty());
    cloud->record_upload("new.mp4", "https://x/new");
    const std::string logged = testing::internal::GetCapturedStderr();
    // Three messages are expected: the read failure at load, then the notice at write time that a
    // .bad copy is kept first.
    EXPECT_NE(logged.find("[cloud] no se pudo leer " + uploads + " ("), std::string::npos) << logged;
    EXPECT_NE(logged.find("[cloud] " + uploads + " no se podía leer ("), std::string::npos) << logged;
    EXPECT_NE(logged.find("): se guarda una copia en uploads.json.bad antes de escribirlo"),
              std::string::npos)
        << logged;
    EXPECT_EQ(fs::symlink_status(uploads + ".bad").type(), type);
    // Byte contents are compared only when the .bad entry is a regular file.
    if (type == fs::file_type::regular) {
      EXPECT_EQ(read_file(uploads + ".bad"), c.bytes);
    }
    // Whatever stood there before, uploads.json is now a regular file holding only this run's
    // entry.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(uploads)));
    EXPECT_EQ(read_file(uploads), R"({"new.mp4":"https://x/new"})");
  }
  // The FIFO behind the link was neither moved nor removed.
  EXPECT_TRUE(fs::is_fifo(folders_.root + "/elsewhere/fifo"));
}

// A linked account file that others can read is narrowed to 0600 during the load.
TEST_F(Account, AnAccountFileFoundOpenToOthersIsMadePrivate) {
  write_account(folders_, "https://a.example", "tok");
  ASSERT_EQ(::chmod(folders_.account().c_str(), 0644), 0);
  auto cloud = make_cloud(folders_, events_);
  EXPECT_TRUE(cloud->status().linked);
  struct stat st {};
  ASSERT_EQ(::stat(folders_.account().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Account, WrittenFormIsExactPrivateAndAtomic) {
  // The quote in the channel is escaped and ñ is written as raw UTF-8.
  EXPECT_EQ(cloud::account_file_text("https://a", "c\"h ñ", "QUJD"),
            "{\n  \"server\": \"https://a\",\n  \"channel\": \"c\\\"h ñ\",\n  \"token_enc\": \"QUJD\"\n}");
  // An empty token_enc leaves that member out entirely, along with the comma before it.
  EXPECT_EQ(cloud::account_file_text("https://a", "", ""),
            "{\n  \"server\": \"https://a\",\n  \"channel\": \"\"\n}");

  // An existing file open to others, which the save must replace with a private one.
  write_file(folders_.account(), "old");
  ::chmod(folders_.account().c_str(), 0644);
  ASSERT_TRUE(
      cloud::save_account_file(folders_.account(), {"https://a", "tok", "c"}, *folders_.protector()).ok());
  struct stat st {};
  ::stat(folders_.account().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string written = read_file(folders_.account());
  // The plaintext token must not appear as the end of a JSON string in what was saved.
  EXPECT_EQ(written.find("tok\""), std::string::npos);

  // A write that fails half-way (the file-size limit stands in for a full disk) leaves the old
  // account whole and no temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Sixteen bytes is shorter than any account text, so the write is cut off partway.
  tiny.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  auto failed =
      cloud::save_account_file(folders_.account(), {"https://a", "tok2", "c"}, *folders_.protector());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
  // The old sealed account is intact, and the roaming folder holds nothing but account.json, so no
  // temporary file was left.
  EXPECT_EQ(read_file(folders_.account()), written);
  for (auto& e : fs::directory_iterator(folders_.roaming)) EXPECT_EQ(e.path().filename(), "account.json");

  // No folder is made for it.
  auto missing =
      cloud::save_account_file(folders_.root + "/gone/account.json", {"s", "t", "c"}, *folders_.protector());
  EXPECT_FALSE(missing.ok());
  // Saving into a missing folder fails without creating that folder.
  EXPECT_FALSE(fs::exists(folders_.root + "/gone"));
}

// The strict decoder takes only the standard alphabet and canonical padding. For example, QR==
// would give the same A as QQ== but with nonzero leftover bits, so it is refused, as are newlines,
// the URL-safe characters and padding in the middle.
TEST(Base64, StandardAlphabetWithStrictPadding) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ=", nullptr},
      {"QR==", nullptr},
      {"QUJ=", nullptr},
      {"Q===", nullptr},
      {"=QQQ", nullptr},
      {"QQ=A", nullptr},
      {"Q!==", nullptr},
      {"QUJD\n", nullptr},
      {"QQ==QQ==", nullptr},
      {"-_-_", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = cloud::base64_decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes != nullptr);
    if (c.bytes) {
      EXPECT_EQ(*decoded, c.bytes);
      // Encoding the decoded bytes must give back the exact text, which holds only because
      // non-canonical forms are refused.
      EXPECT_EQ(cloud::base64_encode(*decoded), c.text);
    }
  }
}

// Trailing slashes are stripped from the variable; an empty or all-slash value gives an empty
// address, and a value that is not UTF-8 falls back to the built-in one.
TEST(ServiceBaseUrl, EnvironmentOrBuiltInWithoutTrailingSlashes) {
  fixtures::EnvGuard env;
  struct Case {
    std::optional<std::string> env;
    const char* url;
  } cases[] = {
      {std::nullopt, "https://brivonbot.com"},
      {"https://svc.example///", "https://svc.example"},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base"},
      {"", ""},
      {"///", ""},
      {"https://x\xff", "https://brivonbot.com"},  // not valid UTF-8
  };
  for (auto& c : cases) {
    env.set("BRIVON_SERVER", c.env);
    EXPECT_EQ(cloud::service_base_url(), c.url);
  }
}

// hints is set but never serialized. The fields that are not set come out as null, and
// voice_enabled keeps its default of true.
TEST_F(Account, StatusJsonListsTenMembersInOrder) {
  cloud::CloudStatus s;
  s.linked = s.connected = s.premium = true;
  s.channel = "canal \"ñ\"";
  s.max_secs = 120;
  s.server = "https://a";
  s.hints = {"never written"};
  EXPECT_EQ(
      cloud::cloud_status_json(s),
      R"({"linked":true,"connected":true,"channel":"canal \"ñ\"","premium":true,"max_secs":120,)"
      R"("user_code":null,"verify_url":null,"last_error":null,"server":"https://a","voice_enabled":true})");
}

TEST_F(Account, LocalUnlinkForgetsTheAccountAndTellsOnce) {
  write_account(folders_, "https://a.example", "t");
  auto cloud = make_cloud(folders_, events_);
  ASSERT_TRUE(cloud->status().linked);
  // A premium session with hints, to show that the unlink resets all of it.
  cloud->edit_session([](cloud::CloudSession& s) {
    s.premium = true;
    s.max_secs = 120;
    s.hints = {"a"};
  });
  // Changed after the load, so the server in the unlink event shows the address is read again at
  // unlink time, with its trailing slash dropped.
  env_.set("BRIVON_SERVER", "https://now.example/");

  cloud->cloud_unlink_local(std::string("otro equipo"));

  EXPECT_FALSE(fs::exists(folders_.account()));
  // Generation goes from 0 to 1 and the plan limit is reported once as 0; the single change event
  // carries the reason as last_error and voice turned off.
  EXPECT_EQ(cloud->generation(), 1u);
  EXPECT_EQ(events_.plan_limits(), std::vector<uint32_t>{0});
  auto changes = events_.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(
      cloud::cloud_status_json(changes[0]),
      R"({"linked":false,"connected":false,"channel":"","premium":false,"max_secs":30,"user_code":null,)"
      R"("verify_url":null,"last_error":"otro equipo","server":"https://now.example","voice_enabled":false})");
  EXPECT_TRUE(changes[0].hints.empty());
}

// Unlike account.json, a repeated key is accepted with the later value kept. Surrounding
// whitespace is allowed, and any other defect gives an empty map without touching the file.
TEST_F(Account, UploadsIndexIsReadStrictlyAndRewrittenWhole) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {" \n{\"a.mp4\":\"https://x/a\",\"b.mp4\":\"https://x/b\"}\r\n\t",
       {{"a.mp4", "https://x/a"}, {"b.mp4", "https://x/b"}}},
      {"{\"a.mp4\":\"1\",\"a.mp4\":\"2\"}", {{"a.mp4", "2"}}},  // the later value wins
      {"{\"a.mp4\":5}", {}},
      {"[\"a\"]", {}},
      {"{\"a.mp4\":\"1\"} {}", {}},
      {"{\"a.mp4\":\"\xff\"}", {}},  // not UTF-8
  };
  const std::string uploads = folders_.roaming + "/uploads.json";
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(uploads, c.text);
    auto cloud = make_cloud(folders_, events_);
    EXPECT_EQ(cloud->uploads(), c.expected);
    EXPECT_EQ(read_file(uploads), c.text);  // the load never touches it
  }

  write_file(uploads, "{\"old.mp4\":\"https://x/old\"}");
  auto cloud = make_cloud(folders_, events_);
  // Recording rewrites the whole map: the key with quotes is escaped, and a repeated name replaces
  // the earlier link.
  cloud->record_upload("new \"1\".mp4", "https://x/new");
  cloud->record_upload("old.mp4", "https://x/old2");
  EXPECT_EQ(read_file(uploads), R"({"new \"1\".mp4":"https://x/new","old.mp4":"https://x/old2"})");
  EXPECT_EQ(cloud->upload_link("old.mp4"), "https://x/old2");
  EXPECT_EQ(cloud->upload_link("none.mp4"), std::nullopt);
  // Only uploads.json remains in the folder, so no temporary file was left by the rewrites.
  for (auto& e : fs::directory_iterator(folders_.roaming)) EXPECT_EQ(e.path().filename(), "uploads.json");

  // A folder that cannot be written loses the file write, never the entry in memory.
  Folders lost;
  lost.roaming += "/missing";
  // The roaming folder given here does not exist, so every write of the index fails.
  auto nowhere =
      std::make_unique<cloud::Cloud>(lost.roaming, events_, cloud::CloudOptions{"0.2.8", lost.protector()});
  nowhere->record_upload("c.mp4", "https://x/c");
  // The failed write still leaves the new entry available from memory.
  EXPECT_EQ(nowhere->upload_link("c.mp4"), "https://x/c");
}

}  // namespace
