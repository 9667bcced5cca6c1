#include "platform/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

using fixtures::read_file;
using fixtures::write_file;

// What a planted path gives: the bytes, nothing (no file), or an error with this text.
struct Case {
  const char* name;
  std::string path;
  std::optional<std::string> bytes;
  std::string error;
};

TEST(ReadFile, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string dir = fixtures::make_temp_dir("read-file");
  write_file(dir + "/regular", "{\"a\":1}");
  write_file(dir + "/empty", "");
  write_file(dir + "/at-limit", std::string(64, 'x'));
  write_file(dir + "/too-big", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/folder");
  fs::create_symlink("/dev/zero", dir + "/link-zero");
  fs::create_symlink(dir + "/regular", dir + "/link-regular");
  fs::create_symlink(dir + "/fifo", dir + "/link-fifo");
  const Case cases[] = {
      {"regular", dir + "/regular", "{\"a\":1}", ""},
      {"empty", dir + "/empty", "", ""},
      {"at the limit", dir + "/at-limit", std::string(64, 'x'), ""},
      {"missing", dir + "/missing", std::nullopt, ""},
      {"too big", dir + "/too-big", std::nullopt, "es demasiado grande (más de 64 bytes)"},
      {"FIFO", dir + "/fifo", std::nullopt, "no es un archivo normal"},
      {"folder", dir + "/folder", std::nullopt, "no es un archivo normal"},
      {"device", "/dev/zero", std::nullopt, "no es un archivo normal"},
      {"link to /dev/zero", dir + "/link-zero", std::nullopt, "es un enlace simbólico"},
      {"link to a regular file", dir + "/link-regular", std::nullopt, "es un enlace simbólico"},
      {"below a file", dir + "/regular/x", std::nullopt, "Not a directory (os error 20)"},
  };
  platform::ReadOptions limit;
  limit.max_bytes = 64;
  for (const auto& c : cases) {
    auto read = platform::read_file(c.path, limit);
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
      EXPECT_EQ(read.value(), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }

  // Links are followed only when asked, and still lead to nothing but a regular file.
  limit.follow_links = true;
  EXPECT_EQ(platform::read_file(dir + "/link-regular", limit).value(), "{\"a\":1}");
  EXPECT_EQ(platform::read_file(dir + "/link-zero", limit).error(), "no es un archivo normal");
  EXPECT_EQ(platform::read_file(dir + "/link-fifo", limit).error(), "no es un archivo normal");

  // Nothing planted was changed or removed.
  EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
  EXPECT_EQ(fs::read_symlink(dir + "/link-zero"), "/dev/zero");
  EXPECT_EQ(read_file(dir + "/too-big"), std::string(65, 'x'));
}

TEST(ReadFile, ASecretFileIsMadePrivateWhenRead) {
  const std::string dir = fixtures::make_temp_dir("read-file-mode");
  const std::string path = dir + "/token.key";
  write_file(path, "secret");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(platform::read_file(path).value(), "secret");
  EXPECT_EQ(mode(), 0644u);  // not a secret: left as it is

  platform::ReadOptions secret;
  secret.make_private = true;
  EXPECT_EQ(platform::read_file(path, secret).value(), "secret");
  EXPECT_EQ(mode(), 0600u);
}

}  // namespace
