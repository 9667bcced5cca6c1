// Sample conversion, stereo down-mix and resampling of the capture callbacks, checked against
// known signals.
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "audio_test_support.h"

namespace audio {
namespace {

using audio_test::channel;
using audio_test::tone_amplitude;

// The expected values fix the integer scaling. For int16, -32768 maps to -1.0 and 16384 maps to
// 0.5, which means dividing by 32768. So the largest positive sample, 32767, falls just short of
// 1.0.
TEST(SampleConversion, IntegerFormatsScaleToUnitRange) {
  const std::vector<int16_t> i16{std::numeric_limits<int16_t>::min(), -16384, 0, 16384, 32767};
  EXPECT_EQ(samples_to_f32(std::span<const int16_t>(i16)),
            (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
  // Here -(1 << 30) must map to -0.5, so int32 samples are divided by 2^31.
  const std::vector<int32_t> i32{std::numeric_limits<int32_t>::min(), -(1 << 30), 0, 1 << 30,
                                 std::numeric_limits<int32_t>::max()};
  // The largest i32 rounds to 2^31 as f32, so full scale stays exactly 1.0.
  EXPECT_EQ(samples_to_f32(std::span<const int32_t>(i32)),
            (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f}));
  // Float input comes back unchanged. The out-of-range -1.5 is not clamped, and NaN passes
  // through; the NaN is checked with isnan because NaN never compares equal.
  const std::vector<float> f32{-1.5f, 0.25f, std::numeric_limits<float>::quiet_NaN()};
  auto same = samples_to_f32(std::span<const float>(f32));
  EXPECT_EQ(same[0], -1.5f);
  EXPECT_EQ(same[1], 0.25f);
  EXPECT_TRUE(std::isnan(same[2]));
}

TEST(MakeStereo, ChannelLayouts) {
  struct Case {
    uint16_t channels;
    std::vector<float> in;
    std::vector<float> out;
  };
  // Each case reads the input as frames of `channels` samples and keeps the first two of each
  // frame. With six channels the frames are 1–6 and 7–12, which leaves 1, 2, 7, 8. One channel
  // duplicates every sample, and zero channels yields nothing.
  const std::vector<Case> cases{
      {0, {1, 2, 3}, {}},
      {1, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {2, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {3, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 4, 5}},  // the incomplete last frame is dropped
      {6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 7, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_stereo(c.in, c.channels), c.out) << c.channels << " channels";
  }
}

// Left carries amplitude 0.5 at `fl` and right carries 0.25 at `fr`. `offset` starts the sample
// index later, so a continuation keeps the same phase.
std::vector<float> stereo_sine(double rate, size_t frames, double fl, double fr, size_t offset = 0) {
  std::vector<float> out;
  for (size_t i = offset; i < offset + frames; ++i) {
    out.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * fl * i / rate)));
    out.push_back(static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * fr * i / rate)));
  }
  return out;
}

// At 48 kHz the output must equal the input exactly. The fractional position and the remembered
// last frame must both stay zero.
TEST(Resample, At48kThePassIsExactAndKeepsNoState) {
  auto state = make_resample_state(48000);
  auto in = stereo_sine(48000, 480, 1000, 3000);
  EXPECT_EQ(resample_to_48k(state, in), in);
  EXPECT_EQ(state.position, 0.0);
  EXPECT_EQ(state.last_frame[0], 0.0f);
}

TEST(Resample, OutputFrameCountFollowsTheRatio) {
  struct Case {
    uint32_t rate;
    size_t frames_per_buffer;
    size_t buffers;
  };
  // Each case feeds a run of buffers and sums the output frames. In the last case, 4800 one-frame
  // buffers at 16 kHz must give 14400 frames within one frame. That only holds if the fractional
  // position carries over between calls instead of being rounded per buffer.
  for (const Case& c :
       std::vector<Case>{{44100, 441, 100}, {96000, 960, 100}, {22050, 147, 300}, {16000, 1, 4800}}) {
    auto state = make_resample_state(c.rate);
    size_t out_frames = 0;
    for (size_t b = 0; b < c.buffers; ++b) {
      out_frames += resample_to_48k(state, std::vector<float>(2 * c.frames_per_buffer, 0.1f)).size() / 2;
    }
    const double expected = 48000.0 * static_cast<double>(c.frames_per_buffer * c.buffers) / c.rate;
    EXPECT_NEAR(static_cast<double>(out_frames), expected, 1.0) << c.rate << " Hz";
  }
  auto state = make_resample_state(44100);
  // 882 samples are 441 stereo frames. At 44100 Hz that gives 441 × 48000 / 44100 = 480 frames.
  EXPECT_NEAR(resample_to_48k(state, std::vector<float>(882, 0.0f)).size() / 2.0, 480.0, 1.0);
  // Half a frame is no frame: nothing out, state untouched.
  EXPECT_TRUE(resample_to_48k(state, std::vector<float>(1, 0.5f)).empty());
}

TEST(Resample, BufferSplitsDoNotChangeTheResult) {
  const auto in = stereo_sine(44100, 4410, 1000, 3000);
  auto whole_state = make_resample_state(44100);
  const auto whole = resample_to_48k(whole_state, in);
  auto split_state = make_resample_state(44100);
  std::vector<float> split;
  size_t at = 0;
  // The odd lengths put buffer boundaries at many different fractional positions.
  for (size_t len : {1, 7, 441, 100, 2000, 3, 1858}) {  // frames; sums to 4410
    std::vector<float> part(in.begin() + 2 * at, in.begin() + 2 * (at + len));
    auto out = resample_to_48k(split_state, part);
    split.insert(split.end(), out.begin(), out.end());
    at += len;
  }
  ASSERT_EQ(at, 4410u);
  // The running position is a sum of f64 ratios, so the two may differ by the last frame.
  ASSERT_NEAR(split.size() / 2.0, whole.size() / 2.0, 1.0);
  // Only the common prefix is compared, since one result may hold an extra final frame.
  for (size_t i = 0; i < std::min(split.size(), whole.size()); ++i)
    ASSERT_NEAR(split[i], whole[i], 1e-6) << i;
}

// The device the issue names: 32-bit integers, 96 kHz, six channels, through the real
// callback into the mixer's channel.
TEST(CaptureCallback, Int32At96kHzSixChannelsBecomesStereoAt48k) {
  CaptureState state;
  state.sender = std::make_shared<SampleChannel>();
  state.channels = 6;
  state.resample = make_resample_state(96000);
  const double rate = 96000;
  size_t n = 0;
  // 100 buffers of 960 frames at 96 kHz are 96000 input frames, which should come out as 48000
  // frames at 48 kHz.
  for (int buffer = 0; buffer < 100; ++buffer) {  // 1 s in 10 ms buffers
    std::vector<int32_t> samples;
    for (int i = 0; i < 960; ++i, ++n) {
      const double t = static_cast<double>(n) / rate;
      // The right tone is negated, which the amplitude checks ignore. Channels 2–5 carry a loud 5
      // kHz tone that must not reach either output side.
      samples.push_back(static_cast<int32_t>(0.5 * 2147483648.0 * std::sin(2 * std::numbers::pi * 1000 * t)));
      samples.push_back(
          static_cast<int32_t>(-0.25 * 2147483648.0 * std::sin(2 * std::numbers::pi * 3000 * t)));
      for (int junk = 0; junk < 4; ++junk)
        samples.push_back(
            static_cast<int32_t>(0.9 * 2147483647.0 * std::sin(2 * std::numbers::pi * 5000 * t)));
    }
    capture_callback_i32(state, samples);
  }
  std::vector<float> out;
  for (auto& b : state.sender->drain()) out.insert(out.end(), b.begin(), b.end());
  ASSERT_NEAR(out.size() / 2.0, 48000.0, 1.0);
  const auto left = channel(out, 0);
  const auto right = channel(out, 1);
  EXPECT_NEAR(tone_amplitude(left, 1000), 0.5, 0.005);
  EXPECT_NEAR(tone_amplitude(right, 3000), 0.25, 0.005);
  EXPECT_LT(tone_amplitude(left, 3000), 0.001);
  EXPECT_LT(tone_amplitude(left, 5000), 0.001);
  EXPECT_LT(tone_amplitude(right, 5000), 0.001);
  // Sample for sample: output frame j sits one input frame before input position 2j.
  for (size_t j = 1; j < 48000; j += 997) {
    const double t = (2.0 * j - 1.0) / rate;
    EXPECT_NEAR(left[j], 0.5 * std::sin(2 * std::numbers::pi * 1000 * t), 1e-6) << j;
  }
}

TEST(CaptureCallback, MonoInt16At44kFillsBothSides) {
  CaptureState state;
  state.sender = std::make_shared<SampleChannel>();
  state.channels = 1;
  state.resample = make_resample_state(44100);
  std::vector<int16_t> samples;
  for (int i = 0; i < 441; ++i)
    samples.push_back(static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 1000 * i / 44100.0)));
  for (int b = 0; b < 100; ++b) capture_callback_i16(state, samples);  // 441 frames = exactly ten periods
  std::vector<float> out;
  for (auto& b : state.sender->drain()) out.insert(out.end(), b.begin(), b.end());
  EXPECT_NEAR(out.size() / 2.0, 48000.0, 1.0);
  // Mono input is copied to both sides, so left and right must match sample for sample.
  EXPECT_EQ(channel(out, 0), channel(out, 1));
  EXPECT_NEAR(tone_amplitude(channel(out, 0), 1000), 0.5, 0.01);
}

TEST(SampleChannel, SendsFailOnceTheMixerHasGone) {
  auto ch = std::make_shared<SampleChannel>();
  EXPECT_TRUE(ch->send({1.0f, 2.0f}));
  EXPECT_TRUE(ch->send({}));  // empty buffers travel too
  // drain hands back both queued buffers, the empty one included.
  EXPECT_EQ(ch->drain().size(), 2u);
  ch->close_receiver();
  // After close_receiver, send reports failure and queues nothing, so the next drain is empty.
  EXPECT_FALSE(ch->send({1.0f}));
  EXPECT_TRUE(ch->drain().empty());
}

}  // namespace
}  // namespace audio
