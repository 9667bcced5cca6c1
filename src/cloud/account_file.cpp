/*
 * Base64 coding and the account file's two directions. read_account_file reads the file kept
 * private and capped at 1 MiB, takes it only as a JSON object without repeated keys and with
 * string `server` and `channel`, then prefers a non-empty `token_enc`, which must decode, unseal
 * through the protector and give non-empty UTF-8; otherwise a non-empty plain `token` is taken and
 * flagged. save_account_file seals the token, Base64-encodes it and writes the text built by
 * account_file_text atomically.
 */
#include "cloud/account_file.h"

#include <nlohmann/json.hpp>

#include "cloud/cloud_files.h"
#include "common/utf8.h"
#include "platform/read_file.h"

namespace cloud {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for anything outside the alphabet, '=' included, so padding passes only where
// base64_decode skips the decoding.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string json_string(const std::string& s) {
  // Quoted and escaped JSON; invalid UTF-8 is replaced rather than making dump throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded to four characters: the single byte "M" gives "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // "xx==" gives pad 2 and "xxx=" pad 1; "xx=x" gives pad 0, and its '=' then fails in
    // decode_char.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = decode_char(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padded positions add zero bits, so v always holds 24 bits and the shifts below stay right.
      v = (v << 6) | uint32_t(d);
    }
    // Bits that fall outside the decoded bytes must be zero, or two texts would give one value.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out += char((v >> 16) & 0xFF);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

std::string account_file_text(const std::string& server, const std::string& channel,
                              const std::string& token_enc) {
  std::string text = "{\n  \"server\": " + json_string(server) + ",\n  \"channel\": " + json_string(channel);
  // An empty sealed token leaves the member out entirely rather than writing "".
  if (!token_enc.empty()) text += ",\n  \"token_enc\": " + json_string(token_enc);
  text += "\n}";
  return text;
}

std::optional<AccountRead> read_account_file(const std::string& path, platform::TokenProtector& protector) {
  // The file is the user's own and holds the sealed token: kept private whatever mode it had.
  platform::ReadOptions options;
  options.max_bytes = 1u << 20;
  options.make_private = true;
  auto file = platform::read_file(path, options);
  if (!file || !file.value()) return std::nullopt;
  const std::string& text = *file.value();
  auto doc = parse_object(text);
  // Repeated keys are refused because the parsed object would keep only one of the values.
  if (!doc || has_duplicate_keys(text)) return std::nullopt;
  auto server = doc->find("server");
  auto channel = doc->find("channel");
  if (server == doc->end() || !server->is_string()) return std::nullopt;
  if (channel == doc->end() || !channel->is_string()) return std::nullopt;
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = doc->find(key);
    // A missing or null key counts as absent; any other non-string value spoils the whole file.
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::optional<std::string> token_enc, token;
  if (!optional_text("token_enc", token_enc) || !optional_text("token", token)) return std::nullopt;

  AccountRead read;
  read.account.server = server->get<std::string>();
  read.account.channel = channel->get<std::string>();
  // An empty `token_enc` falls through to the plain token.
  if (token_enc && !token_enc->empty()) {
    // A sealed token that does not open ends the reading, even beside a plain one.
    auto sealed = base64_decode(*token_enc);
    if (!sealed) return std::nullopt;
    auto plain = protector.unprotect(*sealed, kTokenEntropy);
    if (!plain || plain->empty() || !common::is_valid_utf8(*plain)) return std::nullopt;
    read.account.token = std::move(*plain);
    return read;
  }
  if (!token || token->empty()) return std::nullopt;
  read.account.token = std::move(*token);
  // The caller rewrites the file sealed when this is set.
  read.plain_token = true;
  return read;
}

common::Status save_account_file(const std::string& path, const LinkedAccount& account,
                                 platform::TokenProtector& protector) {
  auto sealed = protector.protect(account.token, kTokenEntropy);
  if (!sealed) return common::err("no se pudo cifrar el token");
  // Only `token_enc` is written, so the rewrite drops a plain `token` member.
  return write_file_atomic(path, account_file_text(account.server, account.channel, base64_encode(*sealed)));
}

}  // namespace cloud
