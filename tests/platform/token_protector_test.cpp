// Sealing the account token: a round trip under the user's key, nothing opens under another
// key, another context or after a change, and the key file is private and made only once.
#include "platform/token_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TokenProtector, RoundTripUnderAPrivateKeyMadeOnFirstUse) {
  const std::string root = fixtures::make_temp_dir("protector");
  const std::string dir = root + "/new/com.brivonbot.clips";
  auto p = platform::make_token_protector(dir);
  EXPECT_FALSE(p->unprotect(std::string(40, 'x'), "ctx").has_value());
  EXPECT_FALSE(fs::exists(dir)) << "reading never makes a key";

  auto sealed = p->protect("tøken-1", "ctx");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->find("tøken-1"), std::string::npos);
  EXPECT_EQ(p->unprotect(*sealed, "ctx"), "tøken-1");
  EXPECT_NE(p->protect("tøken-1", "ctx").value(), *sealed) << "a fresh nonce every time";

  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root + "/new"), 0700u);
  EXPECT_EQ(mode_of(dir + "/token.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir + "/token.key"), 32u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";

  // Another process of the same user reads it with the same key file.
  EXPECT_EQ(platform::make_token_protector(dir)->unprotect(*sealed, "ctx"), "tøken-1");
}

TEST(TokenProtector, AKeyFoundOpenToOthersIsMadePrivateAgain) {
  const std::string dir = fixtures::make_temp_dir("protector-mode");
  auto p = platform::make_token_protector(dir);
  const std::string sealed = p->protect("secret", "ctx").value();
  ASSERT_EQ(::chmod((dir + "/token.key").c_str(), 0644), 0);
  EXPECT_EQ(p->unprotect(sealed, "ctx"), "secret");
  EXPECT_EQ(mode_of(dir + "/token.key"), 0600u);
}

// A FIFO or a link planted as the key: no wait for a writer, no key read through the link, no
// key made in its place; sealing fails and the planted thing stays.
TEST(TokenProtector, APlantedFifoOrLinkIsNoKey) {
  const std::string root = fixtures::make_temp_dir("protector-planted");
  auto good = platform::make_token_protector(root + "/good");
  const std::string sealed = good->protect("secret", "ctx").value();
  fs::create_directories(root + "/fifo");
  ASSERT_EQ(::mkfifo((root + "/fifo/token.key").c_str(), 0600), 0);
  fs::create_directories(root + "/zero");
  fs::create_symlink("/dev/zero", root + "/zero/token.key");
  fs::create_directories(root + "/linked");
  fs::create_symlink(root + "/good/token.key", root + "/linked/token.key");
  for (const char* name : {"fifo", "zero", "linked"}) {
    const std::string dir = root + "/" + name;
    const auto type = fs::symlink_status(dir + "/token.key").type();
    auto p = platform::make_token_protector(dir);
    EXPECT_FALSE(p->unprotect(sealed, "ctx").has_value()) << name;
    auto again = p->protect("secret", "ctx");
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error(), "no se pudo crear la clave de cifrado");
    EXPECT_EQ(fs::symlink_status(dir + "/token.key").type(), type) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << name;
  }
}

TEST(TokenProtector, NothingOpensUnderAnotherKeyContextOrAfterAChange) {
  const std::string root = fixtures::make_temp_dir("protector");
  auto mine = platform::make_token_protector(root + "/mine");
  auto other = platform::make_token_protector(root + "/other");
  const std::string sealed = mine->protect("secret", "ctx").value();
  ASSERT_TRUE(other->protect("x", "ctx").ok());  // the other key exists

  EXPECT_FALSE(other->unprotect(sealed, "ctx").has_value());
  EXPECT_FALSE(mine->unprotect(sealed, "ctX").has_value());
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(mine->unprotect(changed, "ctx").has_value()) << "byte " << i;
  }
  EXPECT_FALSE(mine->unprotect(sealed.substr(0, sealed.size() - 1), "ctx").has_value());
  EXPECT_FALSE(mine->unprotect("", "ctx").has_value());

  // A key file of the wrong size is no key: sealing then fails instead of replacing it.
  fs::create_directories(root + "/bad");
  fixtures::write_file(root + "/bad/token.key", "short");
  auto bad = platform::make_token_protector(root + "/bad");
  EXPECT_FALSE(bad->protect("x", "ctx").ok());
  EXPECT_EQ(fixtures::read_file(root + "/bad/token.key"), "short");
}

TEST(TokenProtector, ProcessesRacingForTheFirstKeyEndWithOne) {
  const std::string dir = fixtures::make_temp_dir("protector") + "/k";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sealed.size(); ++i)
    threads.emplace_back(
        [&, i] { sealed[i] = platform::make_token_protector(dir)->protect("t", "c").value(); });
  for (auto& t : threads) t.join();
  auto p = platform::make_token_protector(dir);
  for (auto& s : sealed) EXPECT_EQ(p->unprotect(s, "c"), "t");
}

}  // namespace
