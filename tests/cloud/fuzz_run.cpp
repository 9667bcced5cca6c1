// One fuzz run of the service link, as its own process so that the leak check sees it whole:
// the service double (TLS) answers the pairing with malformed HTTP and feeds every session
// malformed frames (random bytes, wrong types, missing members, deep nesting, oversized
// frames, ping floods, odd close codes, dropped connections). Exit 0 when the link survived,
// kept its account and connected again at the end; 1 otherwise (reasons on stderr).
//   cloud_fuzz [SEED] [SESSIONS]
#include <cstdio>
#include <random>
#include <string>

#include "cloud/protocol.h"
#include "cloud_test_support.h"

namespace {

using namespace cloud_test;
using namespace std::chrono_literals;

// Bytes travel inside the double's JSON scripts as base64, since random bytes are often not UTF-8
// and nlohmann::json refuses to dump such strings.
std::string b64(const std::string& bytes) { return cloud::base64_encode(bytes); }

// A frame header for a server-to-client frame (no mask) with a payload of `n` bytes.
std::string frame_header(uint8_t first, size_t n) {
  // The caller gives the whole first byte (FIN and opcode, e.g. 0x81 for a final text frame); the
  // length byte that follows has its mask bit clear, as server frames carry no mask.
  std::string h(1, static_cast<char>(first));
  // WebSocket length forms: under 126 fits in the byte itself; 126 announces a 16-bit big-endian
  // length (n = 300 gives 126, 0x01, 0x2C); 127 announces a 64-bit one.
  if (n < 126) {
    h += static_cast<char>(n);
  } else if (n < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
  } else {
    h += static_cast<char>(127);
    // Eight bytes, most significant first.
    for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  return h;
}

// Every random choice comes from one mt19937 seeded from the command line, and main calls it in a
// fixed order, so a seed replays the same scripts on the same standard library.
class Fuzzer {
 public:
  explicit Fuzzer(uint32_t seed) : rng_(seed) {}

  std::string random_bytes(size_t max) {
    // Length is pick(max) + 1, so 1 to max bytes and never empty.
    std::string s(pick(max) + 1, '\0');
    for (auto& c : s) c = static_cast<char>(rng_() & 0xFF);
    return s;
  }
  // Uniform in [0, n - 1]. Also used as a test: pick(5) is nonzero four times in five.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // JSON texts of the right shape with members of the wrong type, missing or odd.
  std::string odd_message() {
    static const char* types[] = {"hello", "voiceConfig", "clip",  "upload",
                                  "error", "voiceResult", "Hello", ""};
    static const char* values[] = {
        "null",      "true", "-1", "1.5",          "1e400",       "18446744073709551616",
        "\"x\"",     "[]",   "{}", "[1,\"a\",{}]", "\"\\u0000\"", "\"\\ud800\"",
        "4294967295"};
    static const char* keys[] = {"maxSecs", "premium",  "channel", "voice",     "enabled", "hints", "secs",
                                 "by",      "platform", "url",     "publicUrl", "reason",  "id",    "t"};
    // Built as text: some values are JSON the program must refuse (a lone surrogate).
    std::string m = "{";
    auto add = [&](const std::string& key, const std::string& value) {
      // size() > 1 means a member already follows the "{", so only later members get a leading
      // comma.
      m += (m.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
    };
    auto value = [&] { return std::string(values[pick(std::size(values))]); };
    // Four messages in five carry a "t".
    if (pick(5)) add("t", std::string("\"") + types[pick(std::size(types))] + "\"");
    // Zero to five more members; keys may repeat, so duplicate members occur.
    for (size_t i = pick(6); i > 0; --i) add(keys[pick(std::size(keys))], value());
    // One message in three gets a voice object whose enabled and hints are fuzzed too.
    if (pick(3) == 0) add("voice", "{\"enabled\":" + value() + ",\"hints\":" + value() + "}");
    return m + "}";
  }

  json action() {
    // Twelve cases: 0 to 7 are specific, and 8 to 11 fall to the default, so a third of the
    // actions are odd messages.
    switch (pick(12)) {
      case 0:
        return {{"raw_b64", b64(random_bytes(64))}};
      case 1: {  // a text frame whose payload is not UTF-8
        std::string payload = random_bytes(40) + "\xff\xfe";
        // A complete text frame whose payload ends in 0xFF 0xFE, bytes that never occur in UTF-8.
        return {{"raw_b64", b64(frame_header(0x81, payload.size()) + payload)}};
      }
      case 2:
        return {{"binary_b64", b64(random_bytes(300))}};
      case 3: {
        // 1000 to 200999 open brackets, each closed.
        const size_t depth = 1000 + pick(200000);
        return {{"text", std::string(depth, '[') + std::string(depth, ']')}};
      }
      case 4: {
        const size_t depth = 1000 + pick(100000);
        std::string nested;
        // Objects nested 1000 to 100999 deep inside the hints array of an otherwise plausible
        // hello.
        for (size_t i = 0; i < depth; ++i) nested += "{\"a\":";
        nested += '1';
        nested.append(depth, '}');
        return {{"text", R"({"t":"hello","voice":{"hints":[)" + nested + "]}}"}};
      }
      case 5:
        // Two times in three 1048577 bytes (one past 1 MiB), else 10,000,000.
        return {{"fill", pick(3) ? (1u << 20) + 1 : 10'000'000}};
      case 6:
        // 200 to 3199 pings.
        return {{"pings", 200 + pick(3000)}};
      case 7: {
        std::string text = random_bytes(200);
        // Maps each byte onto printable ASCII 0x20 to 0x7E (0x20 + c % 95): valid UTF-8 that is
        // almost never JSON.
        for (auto& c : text) c = static_cast<char>(0x20 + (static_cast<unsigned char>(c) % 0x5F));
        return {{"text", text}};
      }
      default:
        return {{"text", odd_message()}};
    }
  }

  json session_script() {
    json actions = json::array();
    // 3 to 17 actions, then exactly one ending.
    for (size_t i = 3 + pick(15); i > 0; --i) actions.push_back(action());
    static const json endings[] = {json{{"close", 1000}},
                                   json{{"close", 1011}},
                                   json{{"close", 4000}},
                                   json{{"close", 4003}},
                                   json{{"close", nullptr}},
                                   json{{"drop", true}},
                                   json{{"raw_b64", b64(std::string("\x88\x01\x00", 3))}}};
    actions.push_back(endings[pick(std::size(endings))]);
    return json{{"actions", actions}};
  }

  std::string http_reply() {
    switch (pick(8)) {
      case 0:
        // Announces 5000 bytes of body but sends 13.
        return json{{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"deviceCode\""}}.dump();
      case 1:
        return json{{"raw", "garbage\r\n\r\n"}}.dump();
      case 2:
        // 5 << 20 is 5,242,880 bytes.
        return json{{"body", std::string(5 << 20, 'a')}}.dump();
      case 3:
        return json{{"body", std::string(100000, '[') + std::string(100000, ']')}}.dump();
      case 4:
        // Any status from 200 to 599.
        return json{{"status", 200 + static_cast<int>(pick(400))}, {"body", odd_message()}}.dump();
      case 5:
        // A negative interval and the largest 64-bit expiry.
        return json{{"json", {{"deviceCode", "d"}, {"interval", -1}, {"expiresIn", 18446744073709551615ull}}}}
            .dump();
      case 6:
        // Token and maxSecs of the wrong types.
        return json{{"json", {{"status", "ok"}, {"token", 5}, {"maxSecs", "x"}}}}.dump();
      default:
        return json{{"body", odd_message()}}.dump();
    }
  }

 private:
  std::mt19937 rng_;
};

// Returns 1 so main can end with return fail(...).
int fail(const std::string& why) {
  std::fprintf(stderr, "cloud_fuzz: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // std::stoul throws on a non-numeric argument; without one the built-in seed is used.
  const uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 20261217;
  const size_t sessions = argc > 2 ? std::stoul(argv[2]) : 12;
  std::fprintf(stderr, "cloud_fuzz: seed %u, %zu sessions\n", seed, sessions);
  Fuzzer fuzz(seed);
  test_ca();
  fixtures::ServiceDouble service(test_ca());
  if (!service.ok()) return fail("the service double did not start");
  ::setenv("BRIVON_SERVER", service.base_url().c_str(), 1);

  Folders folders;
  RecordingEvents events;
  write_account(folders, service.base_url(), "tok-fuzz");
  const std::string account = fixtures::read_file(folders.account());

  json ws_replies = json::array();
  // The "{}" reply serves the connections after the scripted ones; the wait below needs one of
  // them to stay open.
  for (size_t i = 0; i < sessions; ++i) ws_replies.push_back(fuzz.session_script());
  service.script("ws", ws_replies.dump(), "{}");
  json http = json::array();
  for (int i = 0; i < 12; ++i) http.push_back(json::parse(fuzz.http_reply()));
  service.script("pair_start", http.dump());
  json polls = json::array();
  for (int i = 0; i < 12; ++i) polls.push_back(json::parse(fuzz.http_reply()));
  // After twelve fuzzed answers, "expired" ends the poll; 13 polls in all are awaited below.
  polls.push_back(json{{"json", {{"status", "expired"}}}});
  service.script("pair_poll", polls.dump());

  auto cloud = make_cloud(folders, events);
  cloud->start();
  // Pairing starts against malformed answers; one that gets a device code polls into more.
  for (int i = 0; i < 12; ++i) {
    // Each start takes one fuzzed pair_start answer; one that succeeds is cancelled at once so the
    // next start begins afresh.
    auto started = cloud->start_pairing();
    if (started.ok()) cloud->cloud_link_cancel();
  }
  ::setenv("BRIVON_SERVER", service.base_url().c_str(), 1);
  // A well-formed start whose poll then works through the fuzzed poll answers.
  service.script("pair_start", R"([{"json":{"deviceCode":"d","interval":2,"expiresIn":600}}])");
  if (!cloud->start_pairing().ok()) return fail("a well-formed pairing start failed");

  // Every scripted session, then one more that stays open.
  const bool through =
      eventually([&] { return ws_connections(service).size() > sessions && cloud->is_connected(); },
                 std::chrono::minutes(10));
  if (!through)
    return fail("no session after the fuzzed ones (" + std::to_string(ws_connections(service).size()) +
                " connections, last error " + cloud->status().last_error.value_or("none") + ")");
  if (!eventually([&] { return http_requests(service, "pair_poll").size() >= polls.size(); },
                  std::chrono::minutes(2)))
    return fail("the pairing poll stopped early");
  cloud->cloud_link_cancel();

  if (!cloud->status().linked) return fail("the account was lost");
  // Byte for byte, though some poll answers claimed "ok" with a wrong-typed token.
  if (fixtures::read_file(folders.account()) != account) return fail("account.json changed");
  if (!cloud->cloud_send(cloud::voice_message("v-end", "fin", "es")))
    return fail("no queue in the last session");
  // The message must arrive as a text frame on the newest connection.
  if (!eventually([&] {
        auto conns = ws_connections(service);
        auto texts = texts_of(conns.back());
        return !texts.empty() && texts.back().find("v-end") != std::string::npos;
      }))
    return fail("the last session does not carry messages");
  // Tears the link down inside main, so its shutdown is part of what the sanitizers check.
  cloud.reset();
  std::fprintf(stderr, "cloud_fuzz: %zu sessions survived, %zu chat clip requests seen\n", sessions,
               events.clips().size());
  return 0;
}
