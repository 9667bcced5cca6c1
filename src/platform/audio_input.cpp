/*
 * Maps sample formats to the names a log line shows, picks the format a capture stream is built
 * in, and builds the backend error text. capture_format keeps I16, I32 and F32 as they are and
 * maps every other format, Other included, to F32; for example, an I24 device is captured as F32.
 */
#include "platform/audio_input.h"

namespace platform {

std::string sample_format_name(SampleFormat format, const std::string& other_name) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
    case SampleFormat::Other:
      break;
  }
  // Reached only for Other, whose name the caller supplies; it defaults to empty.
  return other_name;
}

SampleFormat capture_format(SampleFormat device_format) {
  switch (device_format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::F32:
      return device_format;
    default:
      return SampleFormat::F32;
  }
}

std::string backend_error_text(const std::string& description) {
  return "A backend-specific error has occurred: " + description;
}

}  // namespace platform
