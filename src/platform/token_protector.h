#pragma once
// Sealing a secret so that only the current user on this computer can read it back (the
// account token in account.json): AES-256-GCM under a random per-user key kept in a 0600
// file of the local data folder.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

class TokenProtector {
 public:
  virtual ~TokenProtector() = default;
  // The sealed bytes; `context` is bound to them and must be given again to open them.
  virtual common::Result<std::string> protect(std::string_view plain, std::string_view context) = 0;
  // The plain bytes, or nothing when the data was sealed under another key or context, was
  // altered, or no key exists. Never creates a key.
  virtual std::optional<std::string> unprotect(std::string_view sealed, std::string_view context) = 0;
};

// The current user's protector with its key in `key_dir` (created 0700 when missing; the key
// itself appears on the first protect).
std::unique_ptr<TokenProtector> make_token_protector(std::string key_dir);

}  // namespace platform
