// minisign signatures as Debian's minisign makes them, checked by the updater's own reader:
// both forms verify, and each way a signature can be wrong is refused.
#include <gtest/gtest.h>

#include <string>

#include "common/release_host.h"
#include "fixtures.h"
#include "updater/minisign.h"

namespace {

using testing_support::SigningKey;

// One folder, two keys and one package file serve every test in the suite. They are made once in
// SetUpTestSuite and deleted in TearDownTestSuite.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fixtures::make_temp_dir("signatures"));
    key_ = new SigningKey(*dir_ + "/key");
    other_ = new SigningKey(*dir_ + "/other");
    file_ = *dir_ + "/package.tar.gz";
    std::string bytes;
    // A fixed formula, so each run signs the same 70000 bytes. For example, i = 13 gives 91 + 1 =
    // 92.
    for (int i = 0; i < 70000; i++) bytes += static_cast<char>(i * 7 + i / 13);
    fixtures::write_file(file_, bytes);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  // Reads the package again on each call, so a test can change its copy without touching the file.
  static std::string data() { return fixtures::read_file(file_); }
  // Decodes a key's public text into the updater's own form. EXPECT records a decode failure in
  // the running test.
  static updater::PublicKey public_key(const SigningKey& k) {
    auto key = updater::decode_public_key(k.pubkey());
    EXPECT_TRUE(key.ok()) << key.error();
    return key.value();
  }

  static inline std::string* dir_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  static inline std::string file_;
};

TEST_F(Signatures, BothFormsMadeByMinisignVerifyWholeAndChunkByChunk) {
  // false gives the prehashed "ED" form and true the legacy "Ed" form. The parsed prehashed flag
  // must be the opposite of legacy.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    auto sig = updater::parse_signature(key_->sign(file_, "version:1.2.3", legacy));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:1.2.3");
    const auto key = public_key(*key_);
    EXPECT_TRUE(updater::verify(key, *sig, data()).ok());

    // Fed in uneven pieces as a download delivers them.
    updater::PackageDigest digest(sig->prehashed);
    const std::string bytes = data();
    // Piece sizes follow 1, 4, 13, 40, 121, 364, 1093, 3280, 1643, 831, and so on, always between
    // 1 and 4099. std::min cuts the last piece down to the bytes that remain.
    for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 4099 + 1)
      digest.update(bytes.data() + at, std::min(step, bytes.size() - at));
    // The digest that was fed piece by piece must give the same result as verifying the whole
    // buffer at once.
    auto checked = digest.verify(key, *sig, bytes);
    EXPECT_TRUE(checked.ok()) << checked.error();
  }
  // The key id minisign prints in the public key's comment is ours too.
  const std::string pub = fixtures::read_file(key_->pub_file());
  // key_id_text must print the key id in the same text that minisign writes into the .pub comment.
  EXPECT_NE(pub.find(updater::key_id_text(public_key(*key_).key_id)), std::string::npos) << pub;
}

TEST_F(Signatures, EveryFaultIsRefusedWithItsReason) {
  const std::string good = key_->sign(file_, "version:1.2.3");
  const std::string bytes = data();
  std::string flipped = bytes;
  // Flips the lowest bit of byte 35000, so the data keeps its length but no longer matches.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string edited_comment = good;
  // 13 is the length of "version:1.2.3". The new comment has the same length, so only its content
  // changes.
  edited_comment.replace(edited_comment.find("version:1.2.3"), 13, "version:1.2.4");
  const std::string foreign = other_->sign(file_, "version:1.2.3");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    // Only a prefix is compared, because a message may go on with details, such as the key id
    // after "signed with key ".
    const char* error_start;
  } cases[] = {
      {"a flipped byte", good, flipped, "The package does not match its signature"},
      {"a flipped byte, legacy form", key_->sign(file_, "version:1.2.3", true), flipped,
       "The package does not match its signature"},
      {"another key", foreign, bytes, "The package was signed with key "},
      {"a trusted comment changed after signing", edited_comment, bytes,
       "The signature's trusted comment does not match its global signature"},
  };
  const auto key = public_key(*key_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case parses; each fault must show only when verify runs.
    auto sig = updater::parse_signature(c.signature);
    ASSERT_TRUE(sig.ok()) << sig.error();
    auto checked = updater::verify(key, *sig, c.data);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().starts_with(c.error_start)) << checked.error();
  }
}

TEST_F(Signatures, MalformedKeysAndSignaturesAreNotRead) {
  const std::string good = key_->sign(file_, "version:1.2.3");
  std::string no_trusted = good;
  // 17 is the length of "trusted comment: ". The line becomes a plain "comment: " line, so no
  // trusted comment is left.
  no_trusted.replace(no_trusted.find("trusted comment: "), 17, "comment: ");
  std::string bad_algorithm = good;
  {
    // The signature line decoded, its algorithm bytes changed to "EX", and encoded again.
    auto begin = bad_algorithm.find('\n') + 1;
    auto end = bad_algorithm.find('\n', begin);
    std::string line = bad_algorithm.substr(begin, end - begin);
    auto sig = updater::parse_signature(good);
    // The line is rebuilt as 2 algorithm bytes, the 8-byte key id and the 64-byte signature, so
    // only the algorithm differs.
    std::string raw = "EX";
    raw.append(reinterpret_cast<const char*>(sig->key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(sig->signature.data()), 64);
    bad_algorithm.replace(begin, line.size(), testing_support::base64(raw));
  }
  // Refused: empty text, an untrusted comment alone, no trusted comment, an unknown algorithm, and
  // a signature with its last 10 characters cut off.
  for (const std::string& text : {std::string(), std::string("untrusted comment: x\n"), no_trusted,
                                  bad_algorithm, good.substr(0, good.size() - 10)}) {
    EXPECT_FALSE(updater::parse_signature(text).ok()) << text;
  }
  // decode_signature takes the whole signature text base64-encoded; text that is not base64 is
  // refused.
  EXPECT_TRUE(updater::decode_signature(testing_support::base64(good)).ok());
  EXPECT_FALSE(updater::decode_signature("not base64!").ok());

  const std::string pub = fixtures::read_file(key_->pub_file());
  EXPECT_TRUE(updater::parse_public_key(pub).ok());
  // The key line is read with or without the comment line above it. A truncated key or the bare
  // "RWQ=" is refused.
  EXPECT_TRUE(updater::parse_public_key(pub.substr(pub.find('\n') + 1)).ok());  // the key line alone
  for (const std::string& text : {std::string(), pub.substr(0, pub.size() - 6), std::string("RWQ=\n")})
    EXPECT_FALSE(updater::parse_public_key(text).ok()) << text;
  // The placeholder of the configuration has the configured form.
  EXPECT_TRUE(updater::decode_public_key(testing_support::base64(pub)).ok());
}

// Cases: the value is taken from the field named exactly "version", among tab-separated fields,
// and it ends at a space. "myversion:" does not count, and a comment without the field gives no
// version.
TEST(SignedVersion, IsTheVersionFieldOfTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  } cases[] = {
      {"timestamp:1767225600\tfile:brivonclips-0.2.9-linux-x86_64.tar.gz\tversion:0.2.9", "0.2.9"},
      {"version:1.0.0-rc.1 hashed", "1.0.0-rc.1"},
      {"timestamp:1767225600\tfile:brivonclips-0.2.9-linux-x86_64.tar.gz\thashed", std::nullopt},
      {"myversion:0.2.9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::signed_version(c.comment), c.version) << c.comment;
}

}  // namespace
