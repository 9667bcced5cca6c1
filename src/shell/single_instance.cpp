/*
 * Builds and reads the launch message: a host-order u32 byte count, then the working folder and
 * each argument, each followed by a NUL.
 */
#include "shell/single_instance.h"

#include <cstdint>
#include <cstring>

namespace shell {

std::string encode_launch(const std::string& cwd, const std::vector<std::string>& args) {
  std::string body = cwd;
  body.push_back('\0');
  for (const auto& a : args) {
    body += a;
    body.push_back('\0');
  }
  uint32_t len = static_cast<uint32_t>(body.size());
  std::string out(sizeof len, '\0');
  std::memcpy(out.data(), &len, sizeof len);
  return out + body;
}

bool decode_launch(const std::string& body, std::string& cwd, std::vector<std::string>& args) {
  // Every field ends with its own NUL, the working folder first.
  if (body.empty() || body.back() != '\0') return false;
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < body.size()) {
    // The trailing NUL checked above means find always succeeds here, and a non-empty body yields
    // at least one field, so front() holds the working folder.
    size_t end = body.find('\0', start);
    fields.emplace_back(body, start, end - start);
    start = end + 1;
  }
  cwd = fields.front();
  args.assign(fields.begin() + 1, fields.end());
  return true;
}

}  // namespace shell
