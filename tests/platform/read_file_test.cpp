/*
 * Tests platform::read_file on a folder of planted paths: regular files under and over a 64-byte
 * limit, an empty file, a missing file, a FIFO, a folder, a device, symbolic links and a path
 * below a file. Each case goes through expect_read, which demands either the expected bytes or the
 * exact error text. The same folder is read twice, first with links refused and then with
 * follow_links set, and afterwards the test checks that no planted path was changed. A second test
 * shows make_private tightening a file to 0600 while a plain read leaves its mode alone.
 */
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
  // nullopt with an empty error means a missing file, which reads as success holding no bytes.
  std::optional<std::string> bytes;
  std::string error;
};

// An empty error picks the success branch, so a case expects either bytes or a failure, never
// both. ASSERT only returns from this helper, so the remaining cases in the loop still run.
void expect_read(const Case& c, const platform::ReadOptions& options) {
  auto read = platform::read_file(c.path, options);
  if (c.error.empty()) {
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error();
    // read.value() is itself optional. This is how the "missing" case passes: read_file succeeds
    // and gives back nullopt.
    EXPECT_EQ(read.value(), c.bytes) << c.name;
  } else {
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST(ReadFile, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string dir = fixtures::make_temp_dir("read-file");
  write_file(dir + "/regular", "{\"a\":1}");
  write_file(dir + "/empty", "");
  // 64 and 65 bytes sit on either side of max_bytes = 64 set below, which shows the limit is
  // inclusive.
  write_file(dir + "/at-limit", std::string(64, 'x'));
  write_file(dir + "/too-big", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_directory(dir + "/folder");
  // /dev/zero never reaches an end, so reading through this link would not stop. With links
  // refused, the link alone is enough to fail the read.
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
  // follow_links is not set here, so every link in cases gets the same error, whatever it points
  // at.
  platform::ReadOptions limit;
  limit.max_bytes = 64;
  for (const auto& c : cases) expect_read(c, limit);

  // Links are followed only when asked, and still lead to nothing but a regular file. A link to
  // nothing is no missing file: a caller would write in its place.
  fs::create_directories(dir + "/config");
  // The relative target is resolved from config/, so ../regular names dir/regular.
  fs::create_symlink("../regular", dir + "/config/relative");
  fs::create_symlink(dir + "/link-regular", dir + "/link-link");
  fs::create_symlink(dir + "/folder", dir + "/link-folder");
  fs::create_symlink(dir + "/missing", dir + "/link-missing");
  // The link points at itself, so resolving it fails with the system's ELOOP text.
  fs::create_symlink("link-loop", dir + "/link-loop");
  // This target is relative to dir. The 64-byte limit applies to the file behind the link, not to
  // the link.
  fs::create_symlink("too-big", dir + "/link-too-big");
  const Case followed[] = {
      {"link to a regular file", dir + "/link-regular", "{\"a\":1}", ""},
      {"relative link", dir + "/config/relative", "{\"a\":1}", ""},
      {"link to a link", dir + "/link-link", "{\"a\":1}", ""},
      {"link to a file too big", dir + "/link-too-big", std::nullopt,
       "es demasiado grande (más de 64 bytes)"},
      {"link to /dev/zero", dir + "/link-zero", std::nullopt,
       "es un enlace simbólico a algo que no es un archivo normal"},
      {"link to a FIFO", dir + "/link-fifo", std::nullopt,
       "es un enlace simbólico a algo que no es un archivo normal"},
      {"link to a folder", dir + "/link-folder", std::nullopt,
       "es un enlace simbólico a algo que no es un archivo normal"},
      {"link to nothing", dir + "/link-missing", std::nullopt, "es un enlace simbólico a algo que no existe"},
      {"link to itself", dir + "/link-loop", std::nullopt, "Too many levels of symbolic links (os error 40)"},
      {"FIFO", dir + "/fifo", std::nullopt, "no es un archivo normal"},
      {"missing", dir + "/missing", std::nullopt, ""},
  };
  // max_bytes stays 64, so the link to too-big still fails on size.
  limit.follow_links = true;
  for (const auto& c : followed) expect_read(c, limit);

  // Nothing planted was changed or removed.
  EXPECT_TRUE(fs::is_fifo(dir + "/fifo"));
  // symlink_status rather than status, so this proves that no entry appeared at missing, even
  // through link-missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/missing")));
  EXPECT_EQ(fs::read_symlink(dir + "/link-zero"), "/dev/zero");
  // The fixture's read has no size limit, so all 65 bytes are checked to be still there.
  EXPECT_EQ(read_file(dir + "/too-big"), std::string(65, 'x'));
}

TEST(ReadFile, ASecretFileIsMadePrivateWhenRead) {
  const std::string dir = fixtures::make_temp_dir("read-file-mode");
  const std::string path = dir + "/token.key";
  write_file(path, "secret");
  // 0644 lets others read the file, so a later 0600 can only come from make_private.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    return st.st_mode & 07777;
  };
  // Default ReadOptions, so make_private is off.
  EXPECT_EQ(platform::read_file(path).value(), "secret");
  EXPECT_EQ(mode(), 0644u);  // not a secret: left as it is

  platform::ReadOptions secret;
  secret.make_private = true;
  EXPECT_EQ(platform::read_file(path, secret).value(), "secret");
  EXPECT_EQ(mode(), 0600u);
}

}  // namespace
