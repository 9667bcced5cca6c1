/*
 * Reads minisign public keys and signatures into fixed-size arrays and checks them with
 * libsodium's Ed25519. Parsing splits the text into lines, Base64-decodes the key and signature
 * lines, and checks each one's algorithm tag and length; the decode_ variants first undo an outer
 * Base64. check_signature_header compares key ids and verifies the global signature. PackageDigest
 * then verifies the package signature, either over a running BLAKE2b-512 of the bytes fed to it or
 * over the whole buffer.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <vector>

namespace updater {
namespace {

constexpr const char* kBadKey = "The configured updater public key is not a minisign public key";
constexpr const char* kBadSignature = "The package signature is not a minisign signature";
constexpr const char* kBadGlobal = "The signature's trusted comment does not match its global signature";
constexpr const char* kMismatch = "The package does not match its signature";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium must be initialised before use; call_once keeps concurrent first callers from racing,
// and sodium_init's non-negative returns (0, or 1 when already initialised) both count as ready.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be trusted
  });
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  ensure_sodium();
  // Every 4 Base64 characters give at most 3 bytes; the extra 3 leave room for a final partial
  // group, and len then gives the real size.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // With end requested, the decoder stops at the first character it cannot use instead of failing;
  // comparing end with the text's end refuses any such trailing character.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line ends; a missing last line end is fine.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the LF is dropped, so files with Windows line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> decoded_file(std::string_view base64_of_file) {
  auto raw = from_base64(base64_of_file);
  if (!raw) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

bool verify_detached(const std::array<uint8_t, 64>& sig, const uint8_t* msg, size_t len,
                     const PublicKey& key) {
  return crypto_sign_verify_detached(sig.data(), msg, len, key.key.data()) == 0;
}

}  // namespace

common::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // A full key file has a comment line and then the key line; dropping the comment leaves exactly
  // one line in both forms.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return common::err(kBadKey);
  auto raw = from_base64(lines[0]);
  // A public key decodes to 42 bytes: the two-byte tag "Ed", an 8-byte key id and the 32-byte
  // Ed25519 key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return common::err(kBadKey);
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

common::Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  auto file = decoded_file(base64_of_file);
  if (!file) return common::err(kBadKey);
  return parse_public_key(*file);
}

common::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return common::err(kBadSignature);
  auto head = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line decodes to 74 bytes (tag 2, key id 8, signature 64), and the global
  // signature line to exactly 64.
  if (!head || head->size() != 74 || !global || global->size() != 64) return common::err(kBadSignature);
  Signature sig;
  if ((*head)[0] != 'E' || ((*head)[1] != 'D' && (*head)[1] != 'd')) return common::err(kBadSignature);
  // "ED" marks the prehashed form and "Ed" the legacy one; any other tag was refused just above.
  sig.prehashed = (*head)[1] == 'D';
  std::copy(head->begin() + 2, head->begin() + 10, sig.key_id.begin());
  std::copy(head->begin() + 10, head->end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

common::Result<Signature> decode_signature(std::string_view base64_of_file) {
  auto file = decoded_file(base64_of_file);
  if (!file) return common::err(kBadSignature);
  return parse_signature(*file);
}

std::string key_id_text(const std::array<uint8_t, 8>& id) {
  uint64_t value = 0;
  // Builds the number from the last byte down, so id[0] is the lowest byte: bytes 01 00 … 00 print
  // as "1".
  for (size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%" PRIX64, value);
  return hex;
}

common::Status check_signature_header(const PublicKey& key, const Signature& sig) {
  ensure_sodium();
  if (sig.key_id != key.key_id)
    return common::err("The package was signed with key " + key_id_text(sig.key_id) +
                       ", not with the release key " + key_id_text(key.key_id));
  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // any change to the comment makes it fail.
  std::vector<uint8_t> bound(sig.signature.begin(), sig.signature.end());
  bound.insert(bound.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!verify_detached(sig.global_signature, bound.data(), bound.size(), key)) return common::err(kBadGlobal);
  return {};
}

std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (!comment.empty()) {
    size_t end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    // Example: "timestamp:1\tversion:2.0.1" gives "2.0.1"; runs of separators leave empty fields,
    // which never match.
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

struct PackageDigest::State {
  bool prehashed = true;
  bool ended = false;
  crypto_generichash_state hash;
};

PackageDigest::PackageDigest(bool prehashed) : state_(std::make_unique<State>()) {
  ensure_sodium();
  state_->prehashed = prehashed;
  if (prehashed) crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

PackageDigest::~PackageDigest() = default;

void PackageDigest::update(const char* data, size_t len) {
  // A legacy digest hashes nothing, because its bytes are checked from the caller's buffer in
  // verify; nothing is hashed after verify has ended the digest.
  if (state_->prehashed && !state_->ended)
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(data), len);
}

common::Status PackageDigest::verify(const PublicKey& key, const Signature& sig, std::string_view whole) {
  // A digest of the other form, or one that has already ended, cannot give a meaningful answer, so
  // both count as a mismatch.
  if (sig.prehashed != state_->prehashed || state_->ended) return common::err(kMismatch);
  if (auto header = check_signature_header(key, sig); !header) return header;
  state_->ended = true;
  if (!sig.prehashed) {
    if (!verify_detached(sig.signature, reinterpret_cast<const uint8_t*>(whole.data()), whole.size(), key))
      return common::err(kMismatch);
    return {};
  }
  // For "ED" the signed message is this 64-byte BLAKE2b output, not the file.
  uint8_t digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_->hash, digest, sizeof digest);
  if (!verify_detached(sig.signature, digest, sizeof digest, key)) return common::err(kMismatch);
  return {};
}

common::Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  PackageDigest digest(sig.prehashed);
  digest.update(data.data(), data.size());
  return digest.verify(key, sig, data);
}

}  // namespace updater
