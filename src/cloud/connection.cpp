// The connection thread: while an account is linked it keeps one websocket session with the
// service, reconnecting with a back-off of 2 to 30 s, and forgets the account when the service
// closes with 4001 or 4002. One I/O context on the thread runs everything: a read that stays
// pending for the whole session and a writer that sleeps on a timer until a message is queued,
// the status falls due or the account changes, so a queued message leaves at once.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

#include "cloud/cloud.h"
#include "cloud/protocol.h"

namespace cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::chrono::seconds kHandshakeLimit{15};
// A service that has said nothing for half of this is pinged; one that stays silent for all of
// it (no pong, no frame) is gone, however open its socket looks: the session ends and the link
// reconnects. A hung service otherwise showed as connected while every request to it failed.
constexpr std::chrono::seconds kSilenceLimit{30};
constexpr std::chrono::seconds kStatusEvery{10};
// A close of ours is not answered for longer than this: the socket just goes.
constexpr std::chrono::milliseconds kCloseGrace{500};
constexpr size_t kLargestMessage = 1u << 20;
constexpr uint32_t kLongestPlanClip = 180;

using SessionEnd = std::optional<uint16_t>;  // the close code, when the service gave one

struct AttemptResult {
  std::optional<std::string> failure;  // the attempt never reached a session
  SessionEnd close_code;
};

AttemptResult failed(std::string why) { return AttemptResult{std::move(why), std::nullopt}; }

// Test builds (Debug) may shorten the silence limit (BRIVON_TEST_SILENCE_MS); other builds
// ignore the variable.
std::chrono::milliseconds silence_limit() {
#ifdef BRIVON_TEST_KNOBS
  if (const char* ms = std::getenv("BRIVON_TEST_SILENCE_MS"); ms && std::atoll(ms) > 0)
    return std::chrono::milliseconds(std::atoll(ms));
#endif
  return kSilenceLimit;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

namespace detail {

class Connection {
 public:
  Connection(Cloud& cloud, asio::io_context& ioc) : cloud_(cloud), timer_(ioc) {}

  // The connection thread's whole life; ends only when its I/O context is stopped.
  awaitable<void> cloud_connection_thread();
  // Any thread's wake-up (a queued message, a changed account) lands here, on the I/O thread.
  void wake() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  awaitable<void> wait_until(Clock::time_point until);
  awaitable<AttemptResult> attempt(const LinkedAccount& account, uint64_t generation);
  template <class Ws>
  awaitable<AttemptResult> upgrade(Ws& ws, const WebsocketTarget& target, const std::string& token,
                                   uint64_t generation);
  template <class Ws>
  awaitable<SessionEnd> cloud_session_loop(Ws& ws, uint64_t generation);
  template <class Ws>
  awaitable<SessionEnd> read_loop(Ws& ws);
  template <class Ws>
  awaitable<SessionEnd> write_loop(Ws& ws, Cloud::OutgoingQueue& queue, uint64_t generation);
  void dispatch(std::string_view text);
  void session_ended();

  Cloud& cloud_;
  asio::steady_timer timer_;
  bool woken_ = false;  // a wake came while nobody waited
};

awaitable<void> Connection::wait_until(Clock::time_point until) {
  if (woken_) {
    woken_ = false;
    co_return;
  }
  timer_.expires_at(until);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  woken_ = false;
}

awaitable<void> Connection::cloud_connection_thread() {
  uint32_t backoff = 2;
  for (;;) {
    std::optional<LinkedAccount> account;
    {
      std::lock_guard lock(cloud_.account_lock_);
      account = cloud_.account_;
    }
    if (!account) {
      co_await wait_until(Clock::now() + std::chrono::seconds(1));
      continue;
    }
    const uint64_t generation = cloud_.generation_.load();
    AttemptResult result = co_await attempt(*account, generation);
    if (result.failure) {
      {
        std::lock_guard lock(cloud_.session_lock_);
        cloud_.session_.connected = false;
        cloud_.session_.last_error = "Sin conexión con BrivonBot (" + *result.failure + "). Reintentando…";
      }
      cloud_.emit_cloud_changed();
    } else {
      session_ended();
      backoff = 2;
      // A close meant for an account that has since been replaced must not unlink the new one.
      const bool current = cloud_.generation_.load() == generation;
      if (current && result.close_code == 4001) {
        cloud_.cloud_unlink_local("La cuenta se desvinculó desde BrivonBot.");
        continue;
      }
      if (current && result.close_code == 4002) {
        cloud_.cloud_unlink_local("Se vinculó otro PC a esta cuenta.");
        continue;
      }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(backoff);
    while (Clock::now() < deadline && cloud_.generation_.load() == generation) co_await wait_until(deadline);
    backoff = next_backoff(backoff);
  }
}

void Connection::session_ended() {
  {
    std::lock_guard lock(cloud_.session_lock_);
    cloud_.session_.connected = false;
  }
  {
    std::lock_guard lock(cloud_.outgoing_lock_);
    cloud_.outgoing_.reset();
  }
  cloud_.emit_cloud_changed();
}

awaitable<AttemptResult> Connection::attempt(const LinkedAccount& account, uint64_t generation) {
  if (!is_header_safe(account.token)) co_return failed("token inválido");
  const std::string url = websocket_url(account.server);
  auto target = parse_websocket_url(url);
  if (!target) co_return failed(target.error());
  if (auto refusal = cleartext_refusal(url)) co_return failed(*refusal);
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(target->host, std::to_string(target->port), use_awaitable);
    beast::tcp_stream tcp(ex);
    co_await tcp.async_connect(endpoints, use_awaitable);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    if (!target->tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(tcp));
      co_return co_await upgrade(ws, *target, account.token, generation);
    }
    // Verified against the system's store, or SSL_CERT_FILE / SSL_CERT_DIR when they are set.
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(tcp), ctx);
    ws.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    if (!is_ip_literal(target->host) &&
        !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target->host.c_str()))
      co_return failed("no se pudo preparar TLS");
    beast::get_lowest_layer(ws).expires_after(kHandshakeLimit);
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    co_return co_await upgrade(ws, *target, account.token, generation);
  } catch (const boost::system::system_error& e) {
    co_return failed(e.code().message());
  }
}

template <class Ws>
awaitable<AttemptResult> Connection::upgrade(Ws& ws, const WebsocketTarget& target, const std::string& token,
                                             uint64_t generation) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
  // Exactly the upgrade request and the bearer token: no agent, no origin, no extensions.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::authorization, "Bearer " + token);
  }));
  ws.read_message_max(kLargestMessage);
  websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, target.host_header(), target.target,
                              asio::redirect_error(use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    co_return failed("el servicio rechazó la conexión (HTTP " + std::to_string(response.result_int()) + ")");
  if (ec) co_return failed(ec.message());
  // The websocket layer pings after half the limit of silence and ends the pending read with a
  // time-out once all of it has passed; any frame from the service, a pong included, counts.
  ws.set_option(websocket::stream_base::timeout{kHandshakeLimit, silence_limit(), true});
  SessionEnd end = co_await cloud_session_loop(ws, generation);
  co_return AttemptResult{std::nullopt, end};
}

template <class Ws>
awaitable<SessionEnd> Connection::cloud_session_loop(Ws& ws, uint64_t generation) {
  auto queue = std::make_shared<Cloud::OutgoingQueue>();
  {
    std::lock_guard lock(cloud_.outgoing_lock_);
    cloud_.outgoing_ = queue;
  }
  {
    std::lock_guard lock(cloud_.session_lock_);
    cloud_.session_.connected = true;
    cloud_.session_.last_error.reset();
  }
  cloud_.emit_cloud_changed();
  ws.text(true);
  auto end = co_await (read_loop(ws) || write_loop(ws, *queue, generation));
  {
    // What is still queued is lost with the session; senders hear it from now on.
    std::lock_guard lock(queue->lock);
    queue->open = false;
    queue->texts.clear();
  }
  co_return std::visit([](const SessionEnd& e) { return e; }, end);
}

template <class Ws>
awaitable<SessionEnd> Connection::read_loop(Ws& ws) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) {
        // The service's close frame counts even when the TLS shutdown after it went wrong.
        const auto code = static_cast<uint16_t>(ws.reason().code);
        co_return code == websocket::close_code::none ? SessionEnd{} : SessionEnd{code};
      }
      // Pings are answered by the websocket layer; binary frames carry nothing for us.
      if (ws.got_text()) {
        const auto data = buffer.cdata();
        dispatch(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.clear();
    }
  } catch (const boost::system::system_error&) {
    co_return SessionEnd{};
  }
}

template <class Ws>
awaitable<SessionEnd> Connection::write_loop(Ws& ws, Cloud::OutgoingQueue& queue, uint64_t generation) {
  try {
    std::optional<Clock::time_point> last_status;
    for (;;) {
      if (cloud_.generation_.load() != generation) {
        // A close frame without a code; the service's answer gets a short grace, no more.
        ws.set_option(websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
        co_await ws.async_close(websocket::close_code::none, asio::as_tuple(use_awaitable));
        co_return SessionEnd{};
      }
      const auto now = Clock::now();
      if (!last_status || now - *last_status > kStatusEvery) {
        last_status = now;
        const RecordingState rec = cloud_.events_.recording_state();
        const std::string text =
            message_text(status_message(rec.running, rec.buffered_secs, cloud_.version_));
        co_await ws.async_write(asio::buffer(text), use_awaitable);
      }
      std::deque<std::string> texts;
      {
        std::lock_guard lock(queue.lock);
        texts.swap(queue.texts);
      }
      for (const auto& text : texts) co_await ws.async_write(asio::buffer(text), use_awaitable);
      if (!texts.empty()) continue;
      co_await wait_until(*last_status + kStatusEvery + std::chrono::milliseconds(1));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return SessionEnd{};
    }
  } catch (const boost::system::system_error&) {
    co_return SessionEnd{};
  }
}

void Connection::dispatch(std::string_view text) {
  auto message = parse_service_message(text);
  if (!message) return;
  const std::string& id = message->id;
  std::visit(Overloaded{
                 [&](HelloMessage& m) {
                   {
                     std::lock_guard lock(cloud_.session_lock_);
                     auto& s = cloud_.session_;
                     s.premium = m.premium;
                     s.max_secs = m.max_secs;
                     if (m.channel) s.channel = *m.channel;
                     s.voice_enabled = m.voice_enabled;
                     s.hints = std::move(m.hints);
                   }
                   cloud_.events_.plan_limit(std::min(m.max_secs, kLongestPlanClip));
                   cloud_.emit_cloud_changed();
                 },
                 [&](VoiceConfigMessage& m) {
                   {
                     std::lock_guard lock(cloud_.session_lock_);
                     cloud_.session_.voice_enabled = m.enabled;
                     cloud_.session_.hints = std::move(m.hints);
                   }
                   cloud_.emit_cloud_changed();
                 },
                 [&](ClipMessage& m) {
                   Cloud& cloud = cloud_;
                   // Only this thread starts chat clip threads, so the count can only fall meanwhile.
                   if (cloud.clip_threads_.running() >= kMaxChatClips) {
                     (void)cloud.cloud_send(clip_failed_message(id, "cut_failed"));
                     return;
                   }
                   ClipRequest request{id, std::move(m.by), std::move(m.platform), m.secs, &cloud};
                   cloud.clip_threads_.spawn([&cloud, request] { cloud.events_.clip_requested(request); });
                 },
                 [&](UploadMessage& m) {
                   cloud_.deliver_reply(id, UploadReply{std::move(m.url), std::move(m.public_url)});
                 },
                 [&](ErrorMessage& m) { cloud_.deliver_reply(id, ErrorReply{std::move(m.reason)}); },
                 [&](VoiceResultMessage& m) {
                   const bool enabled = m.reason != "disabled";
                   bool differs;
                   {
                     std::lock_guard lock(cloud_.session_lock_);
                     differs = cloud_.session_.voice_enabled != enabled;
                   }
                   if (differs) {
                     {
                       std::lock_guard lock(cloud_.session_lock_);
                       cloud_.session_.voice_enabled = enabled;
                     }
                     cloud_.emit_cloud_changed();
                   }
                   cloud_.deliver_reply(id, VoiceResultReply{std::move(m.message)});
                 },
             },
             message->body);
}

}  // namespace detail

void Cloud::start() {
  if (connection_.joinable()) return;
  connection_ = std::thread([this] {
    asio::io_context ioc(1);
    detail::Connection connection(*this, ioc);
    {
      std::lock_guard lock(wake_lock_);
      if (closing_.load()) return;
      wake_ = [&ioc, &connection] { asio::post(ioc, [&connection] { connection.wake(); }); };
      stop_io_ = [&ioc] { ioc.stop(); };
    }
    asio::co_spawn(ioc, connection.cloud_connection_thread(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc.run();
    {
      std::lock_guard lock(wake_lock_);
      wake_ = nullptr;
      stop_io_ = nullptr;
    }
    std::lock_guard lock(outgoing_lock_);
    if (outgoing_) {
      std::lock_guard queue_lock(outgoing_->lock);
      outgoing_->open = false;
    }
    outgoing_.reset();
  });
}

}  // namespace cloud
