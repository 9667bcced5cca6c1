// The audio input layer on PulseAudio. Each connection (the query connection of an
// AudioInput, and one per capture stream) runs its own pa_threaded_mainloop. Outputs are
// sinks, captured in loopback through their monitor source; inputs are the sources that are
// not monitors, named by their descriptions.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kQueryTimeout = 3s;
// Small fragments: the server otherwise hands over about 2 s at a time.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

std::string pulse_error(int error) { return backend_error_text(pa_strerror(error)); }

// One connection to the server on its own mainloop thread. Callbacks run on that thread with
// the mainloop lock held; waiters sleep on `cv_` (not the mainloop lock) so every wait can
// time out.
class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> open(const char* name) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return common::err(backend_error_text("pa_threaded_mainloop_new failed"));
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
    if (!c->ctx_) return common::err(backend_error_text("pa_context_new failed"));
    pa_context_set_state_callback(c->ctx_, &Connection::on_context_state, c.get());
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return common::err(pulse_error(pa_context_errno(c->ctx_)));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return common::err(backend_error_text("pa_threaded_mainloop_start failed"));
    }
    c->running_ = true;
    bool settled = c->wait(
        [&] {
          auto s = c->ctx_state_.load();
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeout);
    if (!settled) return common::err(pulse_error(PA_ERR_TIMEOUT));
    if (c->ctx_state_.load() != PA_CONTEXT_READY) {
      Lock lock(c->loop_);
      return common::err(pulse_error(pa_context_errno(c->ctx_)));
    }
    return c;
  }

  ~Connection() {
    if (ctx_) {
      if (running_) pa_threaded_mainloop_lock(loop_);
      for (auto& hook : before_close_) hook();
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      if (running_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (running_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  bool context_good() const { return PA_CONTEXT_IS_GOOD(ctx_state_.load()); }

  void notify() {
    std::lock_guard<std::mutex> guard(wait_lock_);
    cv_.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(wait_lock_);
    return cv_.wait_for(lock, limit, pred);
  }

  // Runs an introspection operation to its end (or time-out); false when it failed.
  template <class Start>
  bool run(Start start, std::atomic<bool>& done) {
    pa_operation* op = nullptr;
    {
      Lock lock(loop_);
      op = start(ctx_);
    }
    if (!op) return false;
    wait([&] { return done.load() || !context_good(); }, kQueryTimeout);
    Lock lock(loop_);
    // Once cancelled, the operation's callback never runs, so its state may go away.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done.load();
  }

  // Work to do under the mainloop lock just before the context goes (streams detach here).
  std::vector<std::function<void()>> before_close_;
  // Called on the mainloop thread when an established connection breaks.
  std::function<void()> on_broken;

 private:
  Connection() = default;

  static void on_context_state(pa_context* ctx, void* self_ptr) {
    auto* self = static_cast<Connection*>(self_ptr);
    auto state = pa_context_get_state(ctx);
    auto before = self->ctx_state_.exchange(state);
    if (before == PA_CONTEXT_READY && !PA_CONTEXT_IS_GOOD(state) && self->on_broken) self->on_broken();
    self->notify();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool running_ = false;
  std::atomic<pa_context_state_t> ctx_state_{PA_CONTEXT_UNCONNECTED};
  std::mutex wait_lock_;
  std::condition_variable cv_;
};

struct SourceRecord {
  std::string name;
  std::string description;
  bool is_monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct SinkRecord {
  std::string name;
  std::string description;
  std::string monitor_source;
};

// Collects the records of one introspection call; touched by the mainloop thread until `done`.
template <class Record>
struct Collect {
  Connection* conn = nullptr;
  std::vector<Record> items;
  bool failed = false;
  std::atomic<bool> done{false};

  void finish(bool ok) {
    failed = !ok;
    done.store(true);
    conn->notify();
  }
};

SourceRecord source_record(const pa_source_info& i) {
  return {i.name ? i.name : "", i.description ? i.description : "", i.monitor_of_sink != PA_INVALID_INDEX,
          i.sample_spec, i.channel_map};
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* ud) {
  auto* c = static_cast<Collect<SourceRecord>*>(ud);
  if (eol == 0 && i) {
    c->items.push_back(source_record(*i));
    return;
  }
  c->finish(eol > 0);
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
  auto* c = static_cast<Collect<SinkRecord>*>(ud);
  if (eol == 0 && i) {
    c->items.push_back({i->name ? i->name : "", i->description ? i->description : "",
                        i->monitor_source_name ? i->monitor_source_name : ""});
    return;
  }
  c->finish(eol > 0);
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

std::optional<ServerDefaults> server_defaults(Connection& conn) {
  struct State {
    Connection* conn;
    ServerDefaults defaults;
    std::atomic<bool> done{false};
  } st{&conn, {}, {}};
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    auto* s = static_cast<State*>(ud);
    if (i)
      s->defaults = {i->default_sink_name ? i->default_sink_name : "",
                     i->default_source_name ? i->default_source_name : ""};
    s->done.store(true);
    s->conn->notify();
  };
  if (!conn.run([&](pa_context* ctx) { return pa_context_get_server_info(ctx, cb, &st); }, st.done)) {
    return std::nullopt;
  }
  return st.defaults;
}

std::optional<std::vector<SourceRecord>> list_sources(Connection& conn, const std::string* only = nullptr) {
  Collect<SourceRecord> c;
  c.conn = &conn;
  bool ok = conn.run(
      [&](pa_context* ctx) {
        return only ? pa_context_get_source_info_by_name(ctx, only->c_str(), on_source, &c)
                    : pa_context_get_source_info_list(ctx, on_source, &c);
      },
      c.done);
  if (!ok || c.failed) return std::nullopt;
  return std::move(c.items);
}

std::optional<std::vector<SinkRecord>> list_sinks(Connection& conn, const std::string* only = nullptr) {
  Collect<SinkRecord> c;
  c.conn = &conn;
  bool ok = conn.run(
      [&](pa_context* ctx) {
        return only ? pa_context_get_sink_info_by_name(ctx, only->c_str(), on_sink, &c)
                    : pa_context_get_sink_info_list(ctx, on_sink, &c);
      },
      c.done);
  if (!ok || c.failed) return std::nullopt;
  return std::move(c.items);
}

std::optional<SourceRecord> find_source(Connection& conn, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = list_sources(conn, &name);
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

std::optional<SinkRecord> find_sink(Connection& conn, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = list_sinks(conn, &name);
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

std::pair<SampleFormat, std::string> to_sample_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return {SampleFormat::I16, ""};
    case PA_SAMPLE_S32LE:
      return {SampleFormat::I32, ""};
    case PA_SAMPLE_FLOAT32LE:
      return {SampleFormat::F32, ""};
    case PA_SAMPLE_U8:
      return {SampleFormat::U8, ""};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE:
      return {SampleFormat::I24, ""};
    default: {
      const char* name = pa_sample_format_to_string(f);
      return {SampleFormat::Other, name ? name : "?"};
    }
  }
}

std::optional<pa_sample_format_t> to_pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return std::nullopt;
  }
}

// Maps the server's refusal of a stream to the layer's texts.
std::string stream_error_text(int error, bool starting) {
  switch (error) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
      return starting ? kDeviceGoneOnStartText : kDeviceGoneText;
    case PA_ERR_NOTSUPPORTED:
      return kConfigRefusedText;
    case PA_ERR_INVALID:
      return kInvalidArgumentText;
    case PA_ERR_TOOLARGE:
      return kTooManyStreamsText;
    default:
      return pulse_error(error);
  }
}

// The device's own channels, with front left and front right moved to the first two places
// when the device has both. Callers that keep the first two channels of a wider frame then
// get the front pair whatever order the device uses (PulseAudio's default order for five and
// more channels puts front-left-of-center second). Only a permutation: the server mixes
// nothing.
pa_channel_map fronts_first(const pa_channel_map& device) {
  int left = -1;
  int right = -1;
  for (int i = 0; i < device.channels; ++i) {
    if (device.map[i] == PA_CHANNEL_POSITION_FRONT_LEFT && left < 0) left = i;
    if (device.map[i] == PA_CHANNEL_POSITION_FRONT_RIGHT && right < 0) right = i;
  }
  if (device.channels < 3 || left < 0 || right < 0) return device;
  pa_channel_map out = device;
  int next = 0;
  out.map[next++] = PA_CHANNEL_POSITION_FRONT_LEFT;
  out.map[next++] = PA_CHANNEL_POSITION_FRONT_RIGHT;
  for (int i = 0; i < device.channels; ++i) {
    if (i != left && i != right) out.map[next++] = device.map[i];
  }
  return out;
}

class PulseStream : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> conn, std::string source, pa_sample_spec spec, pa_channel_map map,
              DataCallback on_data, ErrorCallback on_error)
      : conn_(std::move(conn)),
        source_(std::move(source)),
        spec_(spec),
        map_(map),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        format_(to_sample_format(spec.format).first),
        frame_bytes_(pa_frame_size(&spec)) {
    Connection::Lock lock(conn_->loop());  // the mainloop thread reads these hooks
    conn_->on_broken = [this] { report_error(PA_ERR_CONNECTIONTERMINATED); };
    conn_->before_close_.push_back([this] { detach(); });
  }

  ~PulseStream() override {
    // Detaches the stream under the mainloop lock: no callback runs once this returns.
    conn_.reset();
  }

  common::Result<bool> create() {
    Connection::Lock lock(conn_->loop());
    stream_ = pa_stream_new(conn_->ctx(), "BrivonClips capture", &spec_, &map_);
    if (!stream_) return common::err(stream_error_text(pa_context_errno(conn_->ctx()), false));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    return true;
  }

  common::Status start() override {
    {
      Connection::Lock lock(conn_->loop());
      pa_buffer_attr attr;
      attr.maxlength = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(-1);
      attr.prebuf = static_cast<uint32_t>(-1);
      attr.minreq = static_cast<uint32_t>(-1);
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
      auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
      if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
        return common::err(stream_error_text(pa_context_errno(conn_->ctx()), true));
      }
    }
    bool settled = conn_->wait(
        [&] {
          auto s = state_.load();
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s) || !conn_->context_good();
        },
        kConnectTimeout);
    Connection::Lock lock(conn_->loop());
    if (!settled) return common::err(pulse_error(PA_ERR_TIMEOUT));
    if (state_.load() != PA_STREAM_READY) {
      return common::err(stream_error_text(pa_context_errno(conn_->ctx()), true));
    }
    started_ = true;
    return {};
  }

 private:
  // Mainloop lock held.
  void detach() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // Mainloop thread. A running stream reports its end once; a failure while starting is
  // the start's own result.
  void report_error(int error) {
    if (!started_ || error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(stream_error_text(error, false));
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    self->state_.store(state);
    if (!PA_STREAM_IS_GOOD(state)) self->report_error(pa_context_errno(pa_stream_get_context(s)));
    self->conn_->notify();
  }

  // Everything readable goes out as one buffer: its last sample was taken about now, which is
  // what the receiver goes by to place it (fragments held back by a busy moment arrive
  // together and must not each look fresh).
  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    self->batch_.clear();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data) {  // no data: a hole, skipped
        const auto* p = static_cast<const uint8_t*>(data);
        self->batch_.insert(self->batch_.end(), p, p + bytes);
      }
      pa_stream_drop(s);
    }
    if (!self->batch_.empty()) self->deliver(self->batch_.data(), self->batch_.size());
  }

  // Hands over whole frames only; a split frame waits for the rest of its bytes.
  void deliver(const uint8_t* data, size_t bytes) {
    const uint8_t* start = data;
    size_t length = bytes;
    if (!carry_.empty()) {
      carry_.insert(carry_.end(), data, data + bytes);
      start = carry_.data();
      length = carry_.size();
    }
    const size_t whole = length - length % frame_bytes_;
    if (whole > 0) {
      // Copy into aligned storage: the callback reads the samples as typed values.
      aligned_.resize((whole + sizeof(float) - 1) / sizeof(float));
      std::memcpy(aligned_.data(), start, whole);
      AudioBuffer buffer{format_, aligned_.data(), whole / pa_sample_size(&spec_)};
      if (on_data_) on_data_(buffer);
    }
    std::vector<uint8_t> rest(start + whole, start + length);
    carry_ = std::move(rest);
  }

  std::unique_ptr<Connection> conn_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  size_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  std::atomic<pa_stream_state_t> state_{PA_STREAM_UNCONNECTED};
  bool started_ = false;  // written under the mainloop lock
  bool error_reported_ = false;
  std::vector<uint8_t> carry_;
  std::vector<uint8_t> batch_;
  std::vector<uint32_t> aligned_;
};

class PulseAudioInput : public AudioInput {
 public:
  explicit PulseAudioInput(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  std::optional<AudioDevice> default_output() override {
    auto defaults = server_defaults(*conn_);
    if (!defaults) return std::nullopt;
    auto sink = find_sink(*conn_, defaults->sink);
    if (!sink) return std::nullopt;
    return AudioDevice{sink->name, sink->description, DataFlow::Render};
  }

  std::optional<AudioDevice> default_input() override {
    auto defaults = server_defaults(*conn_);
    if (!defaults) return std::nullopt;
    auto source = find_source(*conn_, defaults->source);
    // A monitor as the default source is the system sound, not a microphone.
    if (!source || source->is_monitor) return std::nullopt;
    return AudioDevice{source->name, source->description, DataFlow::Capture};
  }

  common::Result<std::vector<AudioDevice>> devices() override {
    auto sinks = list_sinks(*conn_);
    auto sources = list_sources(*conn_);
    if (!sinks || !sources) return common::err(pulse_error(PA_ERR_TIMEOUT));
    std::vector<AudioDevice> out;
    for (const auto& s : *sinks) out.push_back({s.name, s.description, DataFlow::Render});
    for (const auto& s : *sources) {
      if (!s.is_monitor) out.push_back({s.name, s.description, DataFlow::Capture});
    }
    return out;
  }

  common::Result<StreamConfig> default_config(const AudioDevice& device) override {
    auto source = capture_source(*conn_, device);
    if (!source) return common::err(kDeviceGoneText);
    auto [format, name] = to_sample_format(source->spec.format);
    return StreamConfig{source->spec.channels, source->spec.rate, format, name};
  }

  common::Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                  const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) override {
    auto format = to_pulse_format(config.format);
    if (!format) return common::err(kConfigRefusedText);
    pa_sample_spec spec{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return common::err(kInvalidArgumentText);
    }
    auto conn = Connection::open("BrivonClips capture");
    if (!conn) return common::err(conn.error());
    auto source = capture_source(*conn.value(), device);
    if (!source) return common::err(kDeviceGoneText);
    pa_channel_map map;
    if (source->map.channels == spec.channels) {
      map = fronts_first(source->map);
    } else if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
      return common::err(kInvalidArgumentText);
    }
    auto stream = std::make_unique<PulseStream>(std::move(conn.value()), source->name, spec, map,
                                                std::move(on_data), std::move(on_error));
    if (auto created = stream->create(); !created) return common::err(created.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  // The source a capture of `device` reads: the device itself, or an output's monitor.
  static std::optional<SourceRecord> capture_source(Connection& conn, const AudioDevice& device) {
    if (device.flow == DataFlow::Capture) return find_source(conn, device.id);
    auto sink = find_sink(conn, device.id);
    if (!sink) return std::nullopt;
    return find_source(conn, sink->monitor_source);
  }

  std::unique_ptr<Connection> conn_;
};

}  // namespace

common::Result<std::unique_ptr<AudioInput>> open_audio_input() {
  auto conn = Connection::open("BrivonClips");
  if (!conn) return common::err(conn.error());
  return std::unique_ptr<AudioInput>(std::make_unique<PulseAudioInput>(std::move(conn.value())));
}

}  // namespace platform
