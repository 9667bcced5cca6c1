#pragma once
// The audio input layer: device lists, default devices, loopback capture of an output and
// capture streams that hand interleaved samples in the device's own format to a callback.
// The Linux implementation sits on PulseAudio (linux/pulse_audio_input.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// Sample formats a device can report. Streams deliver only I16, I32 and F32; the others
// exist so a log line can name what the device offered.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64, Other };

// "I16", "F32", ...; `other_name` is used for SampleFormat::Other.
std::string sample_format_name(SampleFormat format, const std::string& other_name = "");

// The format to capture a device in: its own when it is one a stream delivers, otherwise F32,
// which the layer converts to. A 24-bit or 8-bit microphone is thus never refused.
SampleFormat capture_format(SampleFormat device_format);

enum class DataFlow { Render, Capture };

struct AudioDevice {
  std::string id;    // the layer's own handle for the device (a PulseAudio sink or source name)
  std::string name;  // what the user sees and stores in `mic_device`
  DataFlow flow = DataFlow::Capture;
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name;  // the layer's name of the format when `format` is Other
};

// One buffer of interleaved samples in the stream's format. Always whole frames.
struct AudioBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;  // samples, not frames and not bytes

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

// Both callbacks run on the stream's own capture thread.
using DataCallback = std::function<void(const AudioBuffer&)>;
using ErrorCallback = std::function<void(const std::string& error_text)>;

// Error texts of the layer that callers may show or log.
inline constexpr const char* kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr const char* kDeviceGoneOnStartText =
    "the device associated with the stream is no longer available";
inline constexpr const char* kConfigRefusedText =
    "The requested stream configuration is not supported by the device.";
inline constexpr const char* kInvalidArgumentText =
    "The requested device does not support this capability (invalid argument)";
inline constexpr const char* kTooManyStreamsText = "Adding a new stream ID would cause an overflow";
// "A backend-specific error has occurred: <system description>"
std::string backend_error_text(const std::string& description);

// A built capture stream; it delivers nothing until started. Destroying it stops the capture,
// and no callback runs after the destructor returns.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual common::Status start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The default output device (captured in loopback); none when there is no output.
  virtual std::optional<AudioDevice> default_output() = 0;
  // The default input device; none when the system has no microphone as its default input.
  virtual std::optional<AudioDevice> default_input() = 0;
  // The active devices of both flows, in the system's order. Loopback sources of outputs
  // are not listed as inputs.
  virtual common::Result<std::vector<AudioDevice>> devices() = 0;
  // The device's own channel count, sample rate and sample format.
  virtual common::Result<StreamConfig> default_config(const AudioDevice& device) = 0;
  // A capture stream on the device with the given channel count, rate and sample format (I16,
  // I32 or F32); the layer converts from the device's own. On a Render device it captures
  // what the device plays.
  virtual common::Result<std::unique_ptr<AudioStream>> build_input_stream(const AudioDevice& device,
                                                                          const StreamConfig& config,
                                                                          DataCallback on_data,
                                                                          ErrorCallback on_error) = 0;
};

// Connects to the system's audio service. An error text when there is none.
common::Result<std::unique_ptr<AudioInput>> open_audio_input();

}  // namespace platform
