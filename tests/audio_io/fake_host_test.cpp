#include <gtest/gtest.h>

#include "audio_io/fake_host.hpp"

namespace morvane::audio_io {
namespace {

TEST(FakeHost, StreamsRunUntilTheirDeviceVanishes) {
  auto h = std::make_shared<FakeHost>();
  h->add_device({"Speakers", DeviceConfig{2, 48000, SampleFormat::I16}, std::nullopt});
  h->add_device({"Mic", std::nullopt, DeviceConfig{1, 44100, SampleFormat::F32}});
  h->set_default_output("Speakers");
  h->set_default_input("Mic");

  DevicePtr out = h->default_output_device();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out->name(), "Speakers");
  EXPECT_FALSE(out->is_input());
  auto cfg = out->default_output_config();
  ASSERT_TRUE(cfg.ok());
  int calls = 0;
  bool lost = false;
  auto stream = out->build_output_stream(
      {cfg->channels, cfg->sample_rate, 0}, cfg->format,
      [&](void* data, size_t n) {
        ++calls;
        std::vector<float> half(n, 0.5f);
        convert_output(half.data(), data, n, SampleFormat::I16);
      },
      [&](const StreamError& e) { lost = e.device_not_available; });
  ASSERT_TRUE(stream.ok());
  h->pump(64);
  EXPECT_EQ(calls, 0);  // not playing yet
  ASSERT_TRUE((*stream)->play().ok());
  h->pump(64);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(h->last_output("Speakers"), std::vector<float>(128, 0.5f));

  std::vector<float> captured;
  auto in = h->default_input_device()->build_input_stream(
      {1, 44100, 0}, SampleFormat::F32,
      [&](const void* data, size_t n) {
        const float* f = static_cast<const float*>(data);
        captured.insert(captured.end(), f, f + n);
      },
      nullptr);
  ASSERT_TRUE((*in)->play().ok());
  std::vector<float> tone = {0.1f, 0.2f, 0.3f};
  h->pump(3, &tone);
  EXPECT_EQ(captured, tone);

  int before = calls;
  h->remove_device("Speakers");
  EXPECT_TRUE(lost);
  EXPECT_EQ(h->default_output_device(), nullptr);
  h->pump(64);
  EXPECT_EQ(calls, before);
  stream->reset();
  EXPECT_EQ(h->live_streams(), 1);
}

}  // namespace
}  // namespace morvane::audio_io
