#pragma once
// Helpers of the audio tests: a real pipe between the mixer and a reader thread that keeps
// every sample with its arrival time, signal measures, WAV writing and the log file.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "diag/log.h"
#include "fixtures/fixtures.h"
#include "platform/subprocess.h"

namespace audio_test {

using Clock = std::chrono::steady_clock;

// The write end of a pipe, as the mixer receives FFmpeg's standard input.
class FdPipe : public platform::Pipe {
 public:
  explicit FdPipe(int fd, std::shared_ptr<std::atomic<bool>> closed) : fd_(fd), closed_(std::move(closed)) {}
  ~FdPipe() override { close(); }
  long read(char*, size_t) override { return -1; }
  bool write_all(const char* buf, size_t len) override {
    while (len > 0) {
      ssize_t n = ::write(fd_, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  void close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      closed_->store(true);
    }
  }

 private:
  int fd_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

struct Arrival {
  Clock::time_point at;
  uint64_t frames;  // total whole frames received so far
};

// Runs one mixer thread into a pipe read by a thread of its own.
class MixerRun {
 public:
  // The microphone's gain, as the engine hands it over; a test may change it while the mixer runs.
  const std::shared_ptr<audio::MicGain> gain = std::make_shared<audio::MicGain>();

  MixerRun(bool system_audio, bool mic, std::string mic_device,
           audio::AudioInputFactory factory = platform::open_audio_input,
           std::optional<audio::MixClock::time_point> clock_start = std::nullopt, uint32_t mic_gain_percent = 100) {
    gain->set_percent(mic_gain_percent);
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_fd_ = fds[0];
    stop_ = std::make_shared<std::atomic<bool>>(false);
    pipe_closed_ = std::make_shared<std::atomic<bool>>(false);
    reader_ = std::thread([this] { read_loop(); });
    auto out = std::make_unique<FdPipe>(fds[1], pipe_closed_);
    mixer_ = std::thread([=, this, out = std::move(out)]() mutable {
      audio::audio_mixer_thread_with(factory, std::move(out), system_audio, mic, mic_device, stop_, gain,
                                     clock_start);
      mixer_done_.store(true);
    });
  }
  ~MixerRun() {
    stop();
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  void stop() {
    stop_->store(true);
    if (mixer_.joinable()) mixer_.join();
  }
  // Closes the reading end, as a dead FFmpeg would.
  void close_reader() {
    stop_reading_.store(true);
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
    read_fd_ = -1;
  }
  bool mixer_done() const { return mixer_done_.load(); }
  bool pipe_closed() const { return pipe_closed_->load(); }
  bool stop_requested() const { return stop_->load(); }

  uint64_t frames() {
    std::lock_guard<std::mutex> g(lock_);
    return samples_.size() / 2;
  }
  // Interleaved stereo samples from frame `from` (inclusive) to `to` (exclusive).
  std::vector<float> samples(uint64_t from = 0, uint64_t to = UINT64_MAX) {
    std::lock_guard<std::mutex> g(lock_);
    to = std::min<uint64_t>(to, samples_.size() / 2);
    if (from >= to) return {};
    return {samples_.begin() + static_cast<long>(2 * from), samples_.begin() + static_cast<long>(2 * to)};
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> g(lock_);
    return arrivals_;
  }
  bool wait_frames(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return fixtures::wait_until([&] { return frames() >= n; }, limit);
  }

 private:
  void read_loop() {
    std::vector<char> buf(65536);
    std::vector<char> partial;
    while (!stop_reading_.load()) {
      ssize_t n = ::read(read_fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      auto now = Clock::now();
      partial.insert(partial.end(), buf.begin(), buf.begin() + n);
      const size_t whole = partial.size() / 4 * 4;
      std::lock_guard<std::mutex> g(lock_);
      for (size_t i = 0; i < whole; i += 4) {
        float v;
        std::memcpy(&v, partial.data() + i, 4);
        samples_.push_back(v);
      }
      partial.erase(partial.begin(), partial.begin() + static_cast<long>(whole));
      arrivals_.push_back({now, samples_.size() / 2});
    }
  }

  int read_fd_ = -1;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> pipe_closed_;
  std::atomic<bool> mixer_done_{false};
  std::atomic<bool> stop_reading_{false};
  std::mutex lock_;
  std::vector<float> samples_;
  std::vector<Arrival> arrivals_;
  std::thread reader_;
  std::thread mixer_;
};

// One channel (0 left, 1 right) of interleaved stereo samples.
inline std::vector<float> channel(const std::vector<float>& stereo, int ch) {
  std::vector<float> out;
  for (size_t i = static_cast<size_t>(ch); i < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

// Amplitude of the `freq` component (Goertzel); a full-scale sine gives 1.0.
inline double tone_amplitude(const std::vector<float>& x, double freq, double rate = 48000.0) {
  if (x.empty()) return 0.0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  double re = 0, im = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    re += x[n] * std::cos(w * static_cast<double>(n));
    im -= x[n] * std::sin(w * static_cast<double>(n));
  }
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

inline double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
  return p;
}

// A 32-bit float WAV of `seconds` with `amp`·sin(2π·freq·t) on every channel.
inline void write_tone_wav(const std::string& path, double freq, double amp, double seconds, int channels = 2,
                           int rate = 48000) {
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  const uint32_t data_bytes = frames * channels * 4;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + data_bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(3);
  u16(static_cast<uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 4);
  u16(static_cast<uint16_t>(channels * 4));
  u16(32);
  f.write("data", 4);
  u32(data_bytes);
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * i / rate));
    for (int c = 0; c < channels; ++c) f.write(reinterpret_cast<const char*>(&v), 4);
  }
}

// Sends the log to a fresh folder of this test process and reads it back.
class LogFile {
 public:
  LogFile() {
    // The log is set once per process; when cases share a process each reads only its own lines.
    diag::init_log(fixtures::make_temp_dir("audio-log"));
    start_ = whole().size();
  }
  std::string text() const { return whole().substr(std::min(start_, whole().size())); }
  size_t count(const std::string& needle) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return fixtures::wait_until([&] { return count(needle) > 0; }, limit);
  }

 private:
  static std::string whole() {
    std::ifstream f(diag::log_dir() + "/brivonclips.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  size_t start_ = 0;
};

}  // namespace audio_test
