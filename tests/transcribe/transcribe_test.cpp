// Words from tokens, segments from the recogniser's text, and `transcribe_source` through the
// command table with a tiny model in the models folder: its answers, its failures and its
// cancellation.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/jobs.hpp"
#include "dsp/resample.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"
#include "support/wait.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/tiny_models.hpp"
#include "transcribe/transcribe.hpp"
#include "transcribe/transcribe_job.hpp"
#include "transcribe/transcript.hpp"

namespace fs = std::filesystem;

namespace morvane::transcribe {
namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char b : md) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 15]);
  }
  return out;
}

struct W {
  double start, end;
  std::string text;
  bool operator==(const W&) const = default;
};

std::vector<W> words(std::vector<WordToken> tokens) {
  std::vector<W> out;
  for (const TranscriptWord& w : build_words(tokens)) out.push_back({w.start, w.end, w.text});
  return out;
}

TEST(Words, TokensJoinIntoWordsBySpaces) {
  struct Case {
    const char* name;
    std::vector<WordToken> tokens;
    std::vector<W> want;
  };
  std::vector<Case> cases = {
      {"specials are skipped",
       {{" Hel", 10, 20}, {"lo", 20, 35}, {"[_BEG_]", 35, 35}, {" world", 40, 60}},
       {{0.1, 0.35, "Hello"}, {0.4, 0.6, "world"}}},
      {"an end is only raised",
       {{" Hel", 10, 40}, {"lo", 20, 35}},
       {{0.1, 0.4, "Hello"}}},
      {"a comma joins the word before it; a first token without a space starts a word",
       {{"Yes", -5, 10}, {",", 10, 12}, {"\nno", 12, 20}, {"<|endoftext|>", 20, 20}},
       {{0.0, 0.12, "Yes,"}, {0.12, 0.2, "no"}}},
      {"a token of white space only does not start a word",
       {{" one", 0, 10}, {"  ", 10, 12}, {"two", 12, 20}},
       {{0.0, 0.2, "onetwo"}}},
      {"a letter split over two tokens stays whole",
       {{" v\xC3", 0, 10}, {"\xA4rlden", 10, 30}, {" \xC3", 30, 35}, {"\xA5", 35, 40}},
       {{0.0, 0.3, "v\xC3\xA4rlden"}, {0.3, 0.4, "\xC3\xA5"}}},
      {"a lone byte that never completes is replaced", {{" a\xC3", 0, 10}}, {{0.0, 0.1, "a\xEF\xBF\xBD"}}},
      {"no tokens", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.tokens), c.want) << c.name;
}

TEST(Words, SegmentsKeepTrimmedTextAndDropBlankOnes) {
  auto s = make_segment("  Hello world.\xE3\x80\x80", 150, 320, {{" Hello", 150, 200}, {" world", 200, 300}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "Hello world.");
  EXPECT_DOUBLE_EQ(s->start, 1.5);
  EXPECT_DOUBLE_EQ(s->end, 3.2);
  EXPECT_EQ(s->words.size(), 2u);
  EXPECT_FALSE(make_segment(" \n\xC2\xA0", 0, 10, {}));
  EXPECT_EQ(transcript_json({*s}),
            R"([{"start":1.5,"end":3.2,"text":"Hello world.","words":[{"start":1.5,"end":2.0,"text":"Hello"},)"
            R"({"start":2.0,"end":3.0,"text":"world"}]}])");
  EXPECT_EQ(transcript_json({}), "[]");
}

TEST(Words, FailureCodesHaveTheirTexts) {
  EXPECT_EQ(decode_failure_text(-1), "Failed to calculate the spectrogram for some reason.");
  EXPECT_EQ(decode_failure_text(7), "Failed to run the encoder.");
  EXPECT_EQ(decode_failure_text(8), "Failed to run the decoder.");
  EXPECT_EQ(decode_failure_text(3),
            "Generic whisper error. Varies depending on the function. Error code: 3");
}

// Commands, sources and a models folder of their own; "sv-small" is the tiny model.
struct Env {
  media::testing::TempEnv env;
  morvane::testing::TestContext tc;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<media::SourceRegistry> registry = std::make_shared<media::SourceRegistry>();
  CommandTable table;
  Env() {
    tc.states->manage(app);
    tc.states->manage(registry);
    register_commands(table);
    std::vector<SpeechModel> rows = speech_models();
    rows[0].min_bytes = 1000;
    rows[0].sha256.clear();  // a row without a digest loads any file
    set_speech_models(rows);
  }
  ~Env() { set_speech_models({}); }
  fs::path model_file() const { return env.root() / "data" / kBundleId / "models" / "kb-whisper-small-q5_0.bin"; }
  void install_tiny_model() {
    fs::create_directories(model_file().parent_path());
    fs::copy_file(testing::tiny_model("q5_0", 51865), model_file(), fs::copy_options::overwrite_existing);
  }
  std::string add(std::vector<float> interleaved, uint64_t channels, uint32_t rate) {
    std::string id = media::new_source_id();
    uint64_t frames = interleaved.size() / channels;
    registry->register_source(id, media::Source::owned(std::move(interleaved), channels, frames, rate));
    return id;
  }
  morvane::testing::Outcome run(const std::string& source, const std::string& model = "sv-small",
                                uint32_t channel = 2, const std::string& job = "tr-1") {
    return morvane::testing::invoke(table, tc.ctx(), "transcribe_source",
                                    json::Value{{"sourceId", source}, {"modelId", model}, {"jobId", job},
                                                {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
};

TEST(TranscribeSource, AnswersTheRefusalsInOrder) {
  Env e;
  std::string empty = e.add({}, 2, 44100);
  std::string second = e.add(std::vector<float>(44100, 0.1f), 1, 44100);
  EXPECT_EQ(e.run("src-none").text, "err.sourceNotFound");
  EXPECT_EQ(e.run(empty, "xx").text, "unknown_model");
  EXPECT_EQ(e.run(empty).text, "model_missing");
  // A file of zeros counts as present; an empty source answers before the model is read.
  fs::create_directories(e.model_file().parent_path());
  std::ofstream(e.model_file(), std::ios::binary) << std::string(4096, '\0');
  auto r = e.run(empty);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "[]");
  r = e.run(second);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "could not load the model: Failed to create a new whisper context.");
  EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty());
  // A missing argument is the shell's argument error, before anything runs.
  EXPECT_FALSE(morvane::testing::invoke(e.table, e.tc.ctx(), "transcribe_source",
                                        json::Value{{"sourceId", second}, {"modelId", "sv-small"}})
                   .ok);
}

// With a digest in the catalogue, a model is checked before it is loaded: once by hashing it
// (the outcome is recorded beside it), afterwards through the record while the file is
// unchanged. A file that differs is refused and no longer counts as present.
TEST(TranscribeSource, LoadingChecksTheModelsDigest) {
  Env e;
  std::string sound = e.add(std::vector<float>(16000, 0.1f), 1, 16000);
  std::string zeros(4096, '\0');
  std::vector<SpeechModel> rows = speech_models();
  rows[0].sha256 = sha256_hex(zeros);
  set_speech_models(rows);
  fs::create_directories(e.model_file().parent_path());
  std::ofstream(e.model_file(), std::ios::binary) << zeros;
  fs::path record = e.model_file().parent_path() / "kb-whisper-small-q5_0.sha256";
  const std::string not_a_model = "could not load the model: Failed to create a new whisper context.";
  // Not a model, but the right bytes: the digest check passes and the loader refuses.
  EXPECT_EQ(e.run(sound).text, not_a_model);
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(e.run(sound).text, not_a_model);
  EXPECT_TRUE(model_present("sv-small"));

  // File times are coarser than this test's steps: move each change a second on, as a later
  // write would.
  auto later = [&] { fs::last_write_time(e.model_file(), fs::last_write_time(e.model_file()) + std::chrono::seconds(1)); };
  // One byte changed, same size: hashed again and refused; the page is then told it is absent.
  {
    std::fstream f(e.model_file(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100);
    f.put('x');
  }
  later();
  std::string changed = zeros;
  changed[100] = 'x';
  EXPECT_EQ(e.run(sound).text,
            "model_checksum_mismatch: expected " + rows[0].sha256 + ", got " + sha256_hex(changed));
  EXPECT_FALSE(model_present("sv-small"));
  EXPECT_EQ(e.run(sound).text, "model_missing");
  // A record that no longer describes the file is not trusted either way.
  std::ofstream(e.model_file(), std::ios::binary) << zeros;
  later();
  EXPECT_TRUE(model_present("sv-small"));
  EXPECT_EQ(e.run(sound).text, not_a_model);
}

TEST(TranscribeSource, StereoAt44100GivesTheModelsSentenceInWords) {
  Env e;
  e.install_tiny_model();
  // The same sound as a 16 kHz mono source and as a 44.1 kHz stereo one whose channels
  // average to it.
  std::vector<float> tones = testing::test_signal(6.0, 7);
  std::vector<float> at44 = dsp::resample(tones, 16000, 44100);
  std::vector<float> stereo;
  for (float v : at44) stereo.insert(stereo.end(), {v * 1.5f, v * 0.5f});
  std::string id = e.add(stereo, 2, 44100);
  auto r = e.run(id);
  ASSERT_TRUE(r.ok) << r.text;
  json::Value v = json::Value::parse(r.text);
  ASSERT_EQ(v.size(), 3u);
  std::vector<std::string> texts, all_words;
  double last = 0;  // words follow each other, also across segments
  for (const auto& seg : v) {
    texts.push_back(seg["text"]);
    for (const auto& w : seg["words"]) {
      all_words.push_back(w["text"]);
      EXPECT_GE(w["start"].get<double>(), 0.0);
      EXPECT_GE(w["end"].get<double>(), w["start"].get<double>());
      EXPECT_GE(w["start"].get<double>() + 1e-9, last);
      last = w["end"].get<double>();
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello world,", "v\xC3\xA4rlden och talet.", "Hello one"}));
  EXPECT_EQ(all_words, (std::vector<std::string>{"Hello", "world,", "v\xC3\xA4rlden", "och", "talet.",
                                                 "Hello", "one"}));
  EXPECT_EQ(v[0]["start"], 0.0);
  EXPECT_EQ(v[0]["end"], 1.0);
  EXPECT_EQ(v[1]["end"], 2.5);
  auto msgs = e.tc.shell->channel(2);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"transcribe"})");
  EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty());
}

TEST(TranscribeSource, CancelStopsARunningTranscriptionWithinASecond) {
  Env e;
  e.install_tiny_model();
  std::string id = e.add(testing::test_signal(300.0, 5), 1, 16000);
  morvane::testing::Outcome out;
  std::thread t([&] { out = e.run(id, "sv-small", 4, "tr-cancel"); });
  ASSERT_TRUE(morvane::testing::wait_for([&] { return !e.tc.shell->channel(4).empty(); },
                                         std::chrono::seconds(60)));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_job(e.app->cancelled_jobs, "tr-cancel").ok());
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(out.text, "cancelled");
  EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty());
}

}  // namespace
}  // namespace morvane::transcribe
