// One spoken command after its take: the speech check, whisper-cli on a temporary WAV, the
// transcript's cleaning, the service's verdict and the result the streamer sees.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/texts.h"
#include "common/utf8.h"
#include "diag/log.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/subprocess.h"
#include "voice/speech.h"
#include "voice/voice.h"

namespace voice {
namespace {

using namespace std::chrono_literals;

// How often whisper's exit is polled.
constexpr auto kStatusPoll = 50ms;
// How long the finished reader thread's text is awaited; when it is late, the transcript is empty.
constexpr auto kTextWait = 2s;

// One digit after the point: 3.04 gives "3.0".
std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A missing file or a denied lookup gives false instead of throwing.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// The whole of whisper-cli's output; empty when it is not UTF-8. A read error ends the text
// where it happened.
std::string read_child_output(platform::Pipe& pipe) {
  std::string text;
  char buf[4096];
  for (;;) {
    // Zero means end of output and a negative value an error; both keep the text read so far.
    long n = pipe.read(buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  pipe.close();
  return common::is_valid_utf8(text) ? text : std::string();
}

}  // namespace

std::string Voice::whisper_program() const {
  // A set but empty BRIVON_WHISPER is returned as it stands; transcribe then fails its file check.
  if (const char* env = std::getenv("BRIVON_WHISPER")) return env;
  return (std::filesystem::path(whisper_dir_) / "whisper-cli").string();
}

void Voice::run_voice_command(std::vector<float> samples, const std::string& language) {
  // Cleared only in finish_voice_command, which every path reaches.
  busy_.store(true);
  {
    std::lock_guard lock(status_lock_);
    status_.thinking = true;
  }
  changed();
  const bool english = common::is_english(language);
  const auto hints = events_.voice_hints();
  // Non-finite values (a broken driver) would poison the RMS and the 16-bit conversion.
  for (float& v : samples)
    if (!std::isfinite(v)) v = 0.0f;
  finish_voice_command(recognise(std::move(samples), english, hints), language);
}

Outcome Voice::recognise(std::vector<float> samples, bool english, const std::vector<std::string>& hints) {
  // Silence never starts whisper.
  if (!has_speech(samples)) return NothingHeard{};
  const auto started = std::chrono::steady_clock::now();
  auto text = transcribe(samples, english, hints);
  if (!text) return RecognitionError{text.error()};
  const auto cleaned = clean_transcript(*text);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The audio length is samples over kSpeechRate: twice kSpeechRate samples logs "2.0".
  diag::log_line("[voz] " + one_decimal(static_cast<double>(samples.size()) / kSpeechRate) +
                 " s de audio → «" + cleaned + "» en " + one_decimal(elapsed) + " s");
  // Noise is logged like any transcript, then treated as silence.
  if (is_noise_transcript(cleaned)) return NothingHeard{};
  return cleaned;
}

common::Result<std::string> Voice::transcribe(const std::vector<float>& samples, bool english,
                                              const std::vector<std::string>& hints) {
  const auto model = model_path();
  if (!is_file(model)) return common::err("falta el modelo de voz");
  const auto program = whisper_program();
  if (!is_file(program)) return common::err("no se encuentra " + program);

  auto folder = platform::runtime_dir();
  if (!folder) return common::err("no se pudo preparar el audio: " + folder.error());
  // The process id keeps the files of separate running instances apart in the runtime folder.
  const auto wav = (std::filesystem::path(*folder) /
                    ("brivonclips-voz-" + std::to_string(platform::current_process_id()) + ".wav"))
                       .string();
  if (auto w = platform::write_private_file(wav, wav_bytes(samples)); !w)
    return common::err("no se pudo preparar el audio: " + w.error());

  platform::SpawnOptions options;
  options.argv =
      whisper_args(program, model, wav, english, whisper_threads(std::thread::hardware_concurrency()),
                   voice_prompt(english, hints));
  options.pipe_stdout = true;
  options.own_process_group = true;  // whisper's helpers die with it at the time limit
  options.below_normal_priority = true;
  auto child = platform::spawn(options);
  if (!child) {
    // The WAV is removed on every path after it was written.
    remove_quietly(wav);
    return common::err("no se pudo iniciar Whisper: " + child.error());
  }
  std::promise<std::string> output;
  auto text = output.get_future();
  // Reads stdout while the loop below waits, so whisper cannot stall on a full pipe; output lives
  // until the join.
  std::thread reader([out = (*child)->take_stdout(), &output]() mutable {
    output.set_value(out ? read_child_output(*out) : std::string());
  });
  const auto deadline = std::chrono::steady_clock::now() + kWhisperLimit;
  // Every exit from the loop assigns it.
  common::Result<std::string> result = common::err("");
  for (;;) {
    if (auto status = (*child)->try_wait()) {
      std::string said;
      if (text.wait_for(kTextWait) == std::future_status::ready) said = text.get();
      if (!status->success()) {
        // An exit code is described by exit_code_text; an end without one uses the status's own
        // text.
        result = common::err("Whisper falló (" +
                             (status->code ? exit_code_text(*status->code) : status->text()) + ")");
      } else {
        // Success with no usable text, whether late or not UTF-8, gives an empty transcript.
        result = said;
      }
      break;
    }
    // At the limit or at program end the group is killed and reaped, so no child is left behind.
    if (std::chrono::steady_clock::now() >= deadline || ending_.load()) {
      (*child)->kill();
      (*child)->wait();
      result =
          common::err("Whisper tardó más de " + std::to_string(kWhisperLimit.count()) + " s y se canceló");
      break;
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
  // The group is gone, so the pipe has closed and the reader ends.
  reader.join();
  remove_quietly(wav);
  return result;
}

void Voice::finish_voice_command(const Outcome& outcome, const std::string& language) {
  VoiceResult r;
  if (std::holds_alternative<NothingHeard>(outcome)) {
    r = {"", false, nothing_heard_text(language)};
  } else if (const auto* e = std::get_if<RecognitionError>(&outcome)) {
    diag::log_line("[voz] " + e->text);
    r = {"", false, error_result_text(e->text, language)};
  } else {
    const auto& heard = std::get<std::string>(outcome);
    auto reply = events_.send_voice_command(heard, language);
    // A failed service call keeps what was heard and shows the call's error.
    r = reply ? reply_result(heard, *reply, language) : VoiceResult{heard, false, reply.error()};
  }
  diag::log_line("[voz] «" + r.heard + "» → " + (r.ok ? "✅ " : "❌ ") + r.text);
  {
    std::lock_guard lock(status_lock_);
    status_.thinking = false;
    // The last command and its local time go into the status under the lock.
    status_.last = LastVoiceCommand{r.heard, r.ok, r.text, rfc3339_local_now()};
  }
  // Cleared before the event, so a new command can begin once listeners hear of this one.
  busy_.store(false);
  changed();
  // The desktop notification follows the status update.
  notify_voice_result(r.ok, result_body(r));
}

}  // namespace voice
