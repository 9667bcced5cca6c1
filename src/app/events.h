#pragma once
// The names of the events the page receives. Every emit site uses these.
namespace app::events {

inline constexpr const char* kStatusChanged = "status-changed";
inline constexpr const char* kClipSaving = "clip-saving";
inline constexpr const char* kClipUploading = "clip-uploading";
inline constexpr const char* kClipSaved = "clip-saved";
inline constexpr const char* kClipError = "clip-error";
inline constexpr const char* kClipNotePlan = "clip-note-plan";
inline constexpr const char* kCloudChanged = "cloud-changed";
inline constexpr const char* kVoiceChanged = "voice-changed";
inline constexpr const char* kUpdateChanged = "update-changed";
inline constexpr const char* kUpdateNone = "update-none";

}  // namespace app::events
