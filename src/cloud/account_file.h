#pragma once
// account.json: the linked account with its token sealed by the token protector (Base64 in
// `token_enc`), and the older form with the token in the clear (`token`), read once and then
// rewritten sealed.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/token_protector.h"

namespace cloud {

struct LinkedAccount {
  std::string server;
  std::string token;
  std::string channel;
};

// Bound to every sealed token; files written by one build must open in the next, so it never
// changes.
inline constexpr std::string_view kTokenEntropy = "BrivonClips/account-token/v1";
static_assert(kTokenEntropy.size() == 28);

struct AccountRead {
  LinkedAccount account;
  bool plain_token = false;  // the older form: rewrite the file sealed
};

// Any failure (missing, unreadable, not an account, a token that does not open or is empty)
// gives nothing, silently.
std::optional<AccountRead> read_account_file(const std::string& path, platform::TokenProtector& protector);
// Seals the token and writes the file atomically (0600). The error: "no se pudo cifrar el
// token", or the system's description of the write failure.
common::Status save_account_file(const std::string& path, const LinkedAccount& account,
                                 platform::TokenProtector& protector);
// The written form: "{", one indented member a line (server, channel, token_enc when not
// empty), "}" without a final line break.
std::string account_file_text(const std::string& server, const std::string& channel,
                              const std::string& token_enc);

// Base64 with the standard alphabet and "=" padding; decoding refuses a length that is not a
// multiple of four, a foreign character, misplaced padding and unused bits that are not zero.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace cloud
