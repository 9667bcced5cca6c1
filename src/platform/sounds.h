#pragma once
// Short notification sounds. The Windows build plays files of the system's media folder; we
// ship our own WAV files under the same names (folder "sounds" beside the program, or in the
// source tree when running from a build folder).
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

// Starts playing one of kSoundNames and returns at once; a sound still playing is cut off.
// An unknown name, a missing file or no audio server plays nothing and reports nothing.
void play_sound_file(const std::string& name);

// The folder the sound files are taken from (empty when none was found).
std::string sounds_dir();

}  // namespace platform
