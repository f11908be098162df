#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio_io/device.hpp"

namespace morvane::audio_io {
namespace {

template <class T>
T out_one(float x, SampleFormat f) {
  T v{};
  convert_output(&x, &v, 1, f);
  return v;
}

template <class T>
float in_one(T x, SampleFormat f) {
  float v = 0;
  convert_input(&x, &v, 1, f);
  return v;
}

TEST(Convert, OutputTable) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(out_one<int16_t>(1.0f, SampleFormat::I16), 32767);
  EXPECT_EQ(out_one<int16_t>(-1.0f, SampleFormat::I16), -32768);
  EXPECT_EQ(out_one<int16_t>(0.5f, SampleFormat::I16), 16384);
  EXPECT_EQ(out_one<int16_t>(-0.99999f, SampleFormat::I16), -32767);  // truncated toward zero
  EXPECT_EQ(out_one<int8_t>(1.0f, SampleFormat::I8), 127);
  EXPECT_EQ(out_one<int8_t>(-2.0f, SampleFormat::I8), -128);
  EXPECT_EQ(out_one<int32_t>(1.0f, SampleFormat::I32), INT32_MAX);
  EXPECT_EQ(out_one<int64_t>(-1.0f, SampleFormat::I64), INT64_MIN);
  EXPECT_EQ(out_one<int64_t>(1.0f, SampleFormat::I64), INT64_MAX);
  EXPECT_EQ(out_one<uint8_t>(nan, SampleFormat::U8), 128);
  EXPECT_EQ(out_one<uint8_t>(0.0f, SampleFormat::U8), 128);
  EXPECT_EQ(out_one<uint8_t>(1.0f, SampleFormat::U8), 255);
  EXPECT_EQ(out_one<uint8_t>(-1.0f, SampleFormat::U8), 0);
  EXPECT_EQ(out_one<uint16_t>(inf, SampleFormat::U16), 32768);
  EXPECT_EQ(out_one<uint32_t>(0.0f, SampleFormat::U32), 2147483648u);
  EXPECT_EQ(out_one<uint64_t>(nan, SampleFormat::U64), 9223372036854775808ull);
  EXPECT_EQ(out_one<float>(1.7f, SampleFormat::F32), 1.0f);
  EXPECT_EQ(out_one<float>(-inf, SampleFormat::F32), 0.0f);
  EXPECT_EQ(out_one<double>(-3.0f, SampleFormat::F64), -1.0);
  EXPECT_EQ(out_one<double>(0.25f, SampleFormat::F64), 0.25);
}

TEST(Convert, InputTable) {
  EXPECT_EQ(in_one<uint8_t>(128, SampleFormat::U8), 0.0f);
  EXPECT_EQ(in_one<uint8_t>(0, SampleFormat::U8), -1.0f);
  EXPECT_EQ(in_one<uint8_t>(255, SampleFormat::U8), 0.9921875f);
  EXPECT_EQ(in_one<int16_t>(-32768, SampleFormat::I16), -1.0f);
  EXPECT_EQ(in_one<int16_t>(16384, SampleFormat::I16), 0.5f);
  EXPECT_EQ(in_one<int8_t>(-64, SampleFormat::I8), -0.5f);
  EXPECT_EQ(in_one<int32_t>(INT32_MIN, SampleFormat::I32), -1.0f);
  EXPECT_EQ(in_one<int64_t>(INT64_MIN, SampleFormat::I64), -1.0f);
  EXPECT_EQ(in_one<uint16_t>(0, SampleFormat::U16), -1.0f);
  EXPECT_EQ(in_one<uint32_t>(2147483648u, SampleFormat::U32), 0.0f);
  EXPECT_EQ(in_one<uint64_t>(0, SampleFormat::U64), -1.0f);
  EXPECT_EQ(in_one<double>(1.5, SampleFormat::F64), 1.5f);  // floats are not clamped
  EXPECT_EQ(in_one<float>(-2.5f, SampleFormat::F32), -2.5f);
}

TEST(Convert, RoundTripThroughEveryFormatKeepsTheSignal) {
  const SampleFormat all[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32,
                              SampleFormat::I64, SampleFormat::U8,  SampleFormat::U16,
                              SampleFormat::U32, SampleFormat::U64, SampleFormat::F32,
                              SampleFormat::F64};
  const float in[] = {0.0f, 0.5f, -0.5f, 0.25f, -1.0f};
  for (SampleFormat f : all) {
    char raw[5 * 8];
    float back[5];
    convert_output(in, raw, 5, f);
    convert_input(raw, back, 5, f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], in[i]) << format_name(f) << " " << in[i];
  }
}

}  // namespace
}  // namespace morvane::audio_io
