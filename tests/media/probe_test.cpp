/*
 * Checks the probe_audio command end to end: real audio files go in, and the answer is compared as
 * text, either JSON with duration, channels and sample rate or an error message. Each test makes
 * its inputs in a TempEnv folder and hands the path to probe(), which invokes the command by name.
 * The container test also decodes the same file with decode_source, so the probe is held to the
 * frames an import would give. The encoded inputs need ffmpeg on the machine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "media/decode.hpp"
#include "media/query_commands.hpp"
#include "support/fake_shell.hpp"
#include "temp_env.hpp"

namespace morvane::media {
namespace {

using json::Value;
using testing::ffmpeg;
using testing::run_tool;

// The table and context are built anew for each call, so nothing carries over between probes. The
// caller reads JSON or the error message from the same text field.
morvane::testing::Outcome probe(const std::string& path) {
  CommandTable t;
  register_query_commands(t);
  morvane::testing::TestContext tc;
  return morvane::testing::invoke(t, tc.ctx(), "probe_audio", Value{{"path", path}});
}

TEST(Probe, WavAnswersExactMembersInOrder) {
  testing::TempEnv env;
  auto ref = testing::write_reference(env.root(), 48000, 2, 48000);
  auto out = probe(ref.string());
  ASSERT_TRUE(out.ok) << out.text;
  // 48000 frames at 48000 Hz make 1.0 second. The whole string is compared, so member order and
  // the written form 1.0 both count.
  EXPECT_EQ(out.text, R"({"durationSec":1.0,"channels":2,"sampleRate":48000})");
}

// The probed duration is what the import decodes, for every container the probe can size.
TEST(Probe, DurationEqualsTheImportedLength) {
  testing::TempEnv env;
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    unsigned channels, rate;
  };
  const Case cases[] = {
      {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 2, 44100},
      {"a.m4a", {"-c:a", "aac", "-b:a", "128k"}, 2, 48000},
      {"b.m4a", {"-c:a", "alac"}, 1, 44100},
      {"a.ogg", {"-c:a", "libvorbis"}, 2, 44100},
      {"o.ogg", {"-c:a", "libopus"}, 2, 48000},
      {"a.flac", {"-c:a", "flac"}, 1, 48000},
      {"a.aiff", {}, 2, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 30000 frames do not fill a whole number of MP3 (1152) or AAC (1024) frames, so counting
    // encoder padding would break the equality below.
    auto ref = testing::write_reference(env.root(), 30000, c.channels, c.rate);
    auto file = env.root() / c.name;
    ASSERT_TRUE(ffmpeg(ref, c.codec, file));
    auto out = probe(file.string());
    ASSERT_TRUE(out.ok) << out.text;
    Value v = Value::parse(out.text);
    auto decoded = decode_source(file.string(), DecodeControl{});
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const Source& s = *decoded->source;
    EXPECT_EQ(v["channels"], s.channels());
    EXPECT_EQ(v["sampleRate"], s.sample_rate());
    // The doubles must be equal exactly: being one frame off already fails.
    EXPECT_EQ(v["durationSec"].get<double>(),
              static_cast<double>(s.frames()) / static_cast<double>(s.sample_rate()));
  }
}

TEST(Probe, FlacWithoutTotalAndRefusals) {
  testing::TempEnv env;
  auto ref = testing::write_reference(env.root(), 4800, 1, 48000);
  auto streamed = env.root() / "streamed.flac";
  // Written to a pipe, the encoder cannot go back to fill in the total.
  ASSERT_TRUE(run_tool({"bash", "-c",
                        "ffmpeg -nostdin -v error -i '" + ref.string() + "' -c:a flac -f flac - > '" +
                            streamed.string() + "'"}));
  // The real length is 0.1 s, but an unknown total is answered as 0.0 rather than as an error.
  EXPECT_EQ(probe(streamed.string()).text,
            R"({"durationSec":0.0,"channels":1,"sampleRate":48000})");

  auto adts = env.root() / "raw.aac";
  ASSERT_TRUE(ffmpeg(ref, {"-c:a", "aac"}, adts));
  EXPECT_EQ(probe(adts.string()).text, "unknown length");  // only guessed from the bit rate

  // The .wav name passes the extension check, so this refusal has to come from the content.
  auto text = env.root() / "notes.wav";
  std::ofstream(text) << "not audio at all";
  EXPECT_EQ(probe(text.string()).text.rfind("unsupported_format: ", 0), 0u);
  EXPECT_EQ(probe((env.root() / "missing.mp3").string()).text.rfind("open failed: ", 0), 0u);
  // Neither path is created here, yet the answer is not "open failed": the path text is checked
  // before the file is opened.
  EXPECT_EQ(probe("relative.wav").text, "path must be absolute");
  EXPECT_EQ(probe("/a/b.txt").text, "audio file extension not allowed: .txt");
}

}  // namespace
}  // namespace morvane::media
