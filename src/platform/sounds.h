#pragma once
// Short notification sounds: our own WAV files, built into the program and played through the
// sound server. They keep the file names the rest of the program asks for them by.
#include <memory>
#include <string>

namespace platform {

// The names that can be played.
inline constexpr const char* kSoundNames[] = {
    "Speech On.wav",
    "Speech Off.wav",
    "Speech Sleep.wav",
    "Speech Misrecognition.wav",
    "Windows Notify System Generic.wav",
};

// Plays our sounds on one worker thread of its own, which the destructor stops and joins (a
// sound still playing is cut). The application owns the one player of the program.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing one of kSoundNames and returns at once; a sound still playing is cut off.
  // An unknown name or no audio server plays nothing and reports nothing. Any thread.
  virtual void play(const std::string& name) = 0;
};

std::unique_ptr<SoundPlayer> make_sound_player();

// Whether the named sound is in the program as a WAV file it can play.
bool has_sound(const std::string& name);

}  // namespace platform
