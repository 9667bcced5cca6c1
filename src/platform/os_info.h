#pragma once
// A short description of the operating system for the start line and the diagnostics text:
// the distribution's name and the kernel release.
#include <string>

namespace platform {

// "<PRETTY_NAME of /etc/os-release> (<kernel release>)",
// e.g. "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)". Missing parts stay empty.
std::string os_version_text();

// The same from given texts: the content of an os-release file and a kernel release.
std::string os_version_text_from(const std::string& os_release, const std::string& kernel_release);

}  // namespace platform
