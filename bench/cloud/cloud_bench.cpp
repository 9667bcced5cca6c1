// bench_cloud [messages=1000] [idle_seconds=60]
//
// The service link's cost, against the service double over TLS (a test CA made for the run):
//  1. Latency from a message queued with cloud_send to its arrival at the double, against a
//     plain Boost.Beast client (synchronous writes on its own TLS websocket) sending the same
//     messages to the same double in the same run. Both take turns in blocks of 100, one message
//     every 3 ms; arrival times are the double's (CLOCK_MONOTONIC, the clock of steady_clock).
//     Prints median and 99th percentile of both and their difference (goal: within 2 ms).
//  2. The process's CPU time while linked and idle (a session open, nothing to send) and while
//     unlinked, each for idle_seconds (goal: under 0.1 % of a core for the linked case).
// Build it in a Release folder for meaningful figures; the double's own CPU is not counted.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/account_file.h"
#include "cloud/cloud.h"
#include "fixtures/fixtures.h"
#include "platform/token_protector.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

class Events : public cloud::CloudEvents {
 public:
  void cloud_changed(const cloud::CloudStatus&) override {}
  void plan_limit(uint32_t) override {}
  cloud::RecordingState recording_state() override { return {true, 30}; }
  void open_in_browser(const std::string&) override {}
  void show_main_window() override {}
};

// The reference: a synchronous Beast websocket over TLS, nothing else.
class PlainClient {
 public:
  explicit PlainClient(int port) : ctx_(ssl::context::tls_client), ws_(ioc_, ctx_) {
    ctx_.set_default_verify_paths();
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    asio::ip::tcp::resolver resolver(ioc_);
    auto& socket = beast::get_lowest_layer(ws_);
    asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
    socket.set_option(asio::ip::tcp::no_delay(true));
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/clipapp/ws");
    ws_.text(true);
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

 private:
  asio::io_context ioc_;
  ssl::context ctx_;
  websocket::stream<ssl::stream<asio::ip::tcp::socket>> ws_;
};

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string root = fixtures::make_temp_dir("bench-cloud");
  auto ca = fixtures::make_test_ca(root + "/ca");
  ::setenv("SSL_CERT_FILE", ca.ca_file.c_str(), 1);
  fixtures::ServiceDouble service(ca);
  if (!service.ok()) {
    std::fprintf(stderr, "the service double did not start\n");
    return 1;
  }
  ::setenv("BRIVON_SERVER", service.base_url().c_str(), 1);
  std::filesystem::create_directories(root + "/linked");
  std::filesystem::create_directories(root + "/unlinked");
  std::shared_ptr<platform::TokenProtector> protector = platform::make_token_protector(root + "/key");
  if (!cloud::save_account_file(root + "/linked/account.json", {service.base_url(), "tok-bench", "canal"},
                                *protector)) {
    std::fprintf(stderr, "account.json could not be written\n");
    return 1;
  }

  Events events;
  auto link =
      std::make_unique<cloud::Cloud>(root + "/linked", events, cloud::CloudOptions{"0.2.8", protector});
  link->start();
  if (!fixtures::wait_until([&] { return link->is_connected(); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the link did not connect: %s\n", link->status().last_error.value_or("").c_str());
    return 1;
  }
  PlainClient plain(service.port());

  // 1. Latency, in alternating blocks.
  std::map<std::string, int64_t> queued;  // "who/n" -> ns
  for (int block = 0; block * 100 < messages; ++block) {
    for (const char* who : {"link", "plain"}) {
      for (int i = block * 100; i < std::min(messages, (block + 1) * 100); ++i) {
        const std::string text = json{{"t", "bench"}, {"who", who}, {"n", i}}.dump();
        const int64_t t = now_ns();
        if (who == std::string("link"))
          link->cloud_send(json{{"t", "bench"}, {"who", who}, {"n", i}});
        else
          plain.send(text);
        queued[std::string(who) + "/" + std::to_string(i)] = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::map<std::string, std::vector<double>> latency;
  const json log = json::parse(service.log());
  for (const auto& conn : log["ws"])
    for (const auto& f : conn["frames"]) {
      if (f["kind"] != "text") continue;
      json m = json::parse(f["data"].get<std::string>(), nullptr, false);
      if (!m.is_object() || m.value("t", "") != "bench") continue;
      const std::string who = m["who"];
      auto it = queued.find(who + "/" + std::to_string(m["n"].get<int>()));
      if (it != queued.end())
        latency[who].push_back(static_cast<double>(f["t"].get<int64_t>() - it->second) / 1e6);
    }
  const double link_med = percentile(latency["link"], 0.5), link_p99 = percentile(latency["link"], 0.99);
  const double plain_med = percentile(latency["plain"], 0.5), plain_p99 = percentile(latency["plain"], 0.99);
  std::printf("queued-message latency over %d messages each (TLS, arrival at the double):\n", messages);
  std::printf("  link : median %.3f ms, p99 %.3f ms (%zu arrived)\n", link_med, link_p99,
              latency["link"].size());
  std::printf("  plain: median %.3f ms, p99 %.3f ms (%zu arrived)\n", plain_med, plain_p99,
              latency["plain"].size());
  std::printf("  link - plain: median %+.3f ms, p99 %+.3f ms (goal: within 2 ms)\n", link_med - plain_med,
              link_p99 - plain_p99);
  std::fflush(stdout);

  // 2. Idle cost: linked with a session open, then unlinked; nothing else runs in this process.
  double t0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double linked_cpu = cpu_seconds() - t0;
  const bool still_connected = link->is_connected();
  link.reset();
  auto unlinked =
      std::make_unique<cloud::Cloud>(root + "/unlinked", events, cloud::CloudOptions{"0.2.8", protector});
  unlinked->start();
  t0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double unlinked_cpu = cpu_seconds() - t0;
  unlinked.reset();
  std::printf(
      "idle CPU over %d s: linked %.1f ms (%.4f %% of a core%s), unlinked %.1f ms (%.4f %%); ratio %.2f\n",
      idle_seconds, linked_cpu * 1e3, 100.0 * linked_cpu / idle_seconds,
      still_connected ? "" : ", session lost", unlinked_cpu * 1e3, 100.0 * unlinked_cpu / idle_seconds,
      unlinked_cpu > 0 ? linked_cpu / unlinked_cpu : 0.0);
  return 0;
}
