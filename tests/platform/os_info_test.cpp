/*
 * Tests that the OS text is PRETTY_NAME with its quoting undone, followed by the kernel release in
 * parentheses, both on fixed os-release texts and on this machine.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

TEST(OsInfo, PrettyNameAndKernelRelease) {
  struct Case {
    const char* os_release;
    const char* expected;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"},
      {"PRETTY_NAME=Arch\r\n", "Arch (6.1.0-18-amd64)"},
      {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40 (6.1.0-18-amd64)"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\" (6.1.0-18-amd64)"},
      {"NAME=x\n", " (6.1.0-18-amd64)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::os_version_text_from(c.os_release, "6.1.0-18-amd64"), c.expected) << c.os_release;

  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  std::string real = platform::os_version_text();
  EXPECT_TRUE(real.ends_with(std::string(" (") + u.release + ")")) << real;
  // An empty name gives exactly the release size plus 3 for " (" and ")", so exceeding that proves
  // a name was read.
  EXPECT_GT(real.size(), std::string(u.release).size() + 3) << "no PRETTY_NAME read: " << real;
}

}  // namespace
