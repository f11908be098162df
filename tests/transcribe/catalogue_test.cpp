// The model catalogue, the presence test and the download job against a local HTTP server:
// progress with and without a length, the digest check, and every failure leaving no part file
// and an earlier model untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <future>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/jobs.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"
#include "support/local_http_server.hpp"
#include "support/wait.hpp"
#include "transcribe/catalogue.hpp"
#include "transcribe/model_digest.hpp"
#include "transcribe/transcribe.hpp"

namespace fs = std::filesystem;

namespace morvane::transcribe {
namespace {

std::string sha256_hex(const std::string& data, bool upper = false) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A catalogue, commands and a data folder of their own; the catalogue's first row is pointed at
// the local server's "/model.bin".
struct Env {
  media::testing::TempEnv env;
  morvane::testing::TestContext tc;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  CommandTable table;
  morvane::testing::LocalHttpServer server;
  std::string body;

  Env() {
    tc.states->manage(app);
    register_commands(table);
    body.resize(300000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  }
  ~Env() { set_speech_models({}); }

  void point_at_server(std::string digest, std::string path = "/model.bin", uint32_t approx_mb = 175) {
    std::vector<SpeechModel> rows = speech_models();
    rows[0].url = server.base() + path;
    rows[0].sha256 = std::move(digest);
    rows[0].approx_mb = approx_mb;
    set_speech_models(rows);
  }
  fs::path models() const { return env.root() / "data" / kBundleId / "models"; }
  fs::path model_file() const { return models() / "kb-whisper-small-q5_0.bin"; }
  fs::path part_file() const { return models() / "kb-whisper-small-q5_0.part"; }
  fs::path record_file() const { return models() / "kb-whisper-small-q5_0.sha256"; }

  morvane::testing::Outcome download(const std::string& id = "sv-small", uint32_t channel = 3,
                                     const std::string& job = "dl-1") {
    return morvane::testing::invoke(
        table, tc.ctx(), "whisper_download",
        json::Value{{"modelId", id}, {"jobId", job}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
  morvane::testing::Outcome call(const std::string& name, json::Value args = json::Value::object()) {
    return morvane::testing::invoke(table, tc.ctx(), name, std::move(args));
  }
};

TEST(SpeechCatalogue, ListsSixModelsInOrderAndNoneIsPresentWithoutAFolder) {
  Env e;
  auto out = e.call("whisper_models");
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text.substr(0, out.text.find('}') + 1),
            R"([{"id":"sv-small","lang":"sv","tier":"fast","approxMb":175,"recommended":false,"present":false})");
  auto v = json::Value::parse(out.text);
  std::vector<std::string> ids;
  for (auto& row : v) {
    ids.push_back(row["id"]);
    EXPECT_FALSE(row["present"].get<bool>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sv-small", "sv-medium", "sv-large", "en-base",
                                           "en-small", "en-medium"}));
  EXPECT_EQ(v[1]["recommended"], true);
  EXPECT_EQ(v[4]["recommended"], true);
  EXPECT_EQ(v[5]["approxMb"], 1530);
  // Every built-in row has an address on the model host and a digest of 64 hex digits.
  for (const SpeechModel& m : speech_models()) {
    EXPECT_EQ(m.url.rfind("https://", 0), 0u) << m.id;
    EXPECT_EQ(m.sha256.size(), 64u) << m.id;
  }
  EXPECT_EQ(find_speech_model("sv-large")->url,
            "https://huggingface.co/KBLab/kb-whisper-large/resolve/main/ggml-model-q5_0.bin");
  EXPECT_EQ(find_speech_model("en-base")->url,
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");
  EXPECT_FALSE(find_speech_model("SV-SMALL"));
}

TEST(SpeechCatalogue, PresentFromTheMinimumSizeOn) {
  Env e;
  fs::create_directories(e.models());
  struct Case {
    uint64_t size;
    bool present;
  };
  for (Case c : {Case{89999999, false}, Case{90000000, true}, Case{0, false}}) {
    {
      std::ofstream(e.model_file(), std::ios::binary | std::ios::trunc);
    }
    ASSERT_EQ(::truncate(e.model_file().c_str(), static_cast<off_t>(c.size)), 0);  // sparse
    EXPECT_EQ(model_present("sv-small"), c.present) << c.size;
    auto st = e.call("whisper_status", {{"modelId", "sv-small"}});
    EXPECT_EQ(st.text, c.present ? "true" : "false") << c.size;
  }
  // A link to a large enough file counts; a dangling one does not.
  fs::path big = e.env.root() / "elsewhere.bin";
  {
    std::ofstream(big, std::ios::binary);
  }
  ASSERT_EQ(::truncate(big.c_str(), 300000000), 0);
  fs::path medium = e.models() / "kb-whisper-medium-q5_0.bin";
  fs::create_symlink(big, medium);
  EXPECT_TRUE(model_present("sv-medium"));
  fs::remove(big);
  EXPECT_FALSE(model_present("sv-medium"));
  EXPECT_EQ(e.call("whisper_status", {{"modelId", "nope"}}).text, "false");
  EXPECT_FALSE(e.call("whisper_status").ok);
}

// A pipe where a model's record or the model itself goes answers at once: the page asks which
// models are present, and a reader of a pipe would wait for a writer forever.
TEST(SpeechCatalogue, APipeUnderAModelsNamesNeverHoldsTheAnswer) {
  Env e;
  fs::create_directories(e.models());
  {
    std::ofstream(e.model_file(), std::ios::binary);
  }
  ASSERT_EQ(::truncate(e.model_file().c_str(), 90000000), 0);
  const fs::path record = record_path(e.model_file());
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  auto answer = [&](bool expected) {
    auto present = std::async(std::launch::async, [] { return model_present("sv-small"); });
    if (present.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the reader go before failing.
      for (const fs::path& p : {record, e.model_file()}) {
        int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "model_present waited on a pipe";
    }
    EXPECT_EQ(present.get(), expected);
  };
  answer(true);
  EXPECT_FALSE(current_record(e.model_file()));
  EXPECT_EQ(open_model_file(record).error(), "model_missing");
  fs::remove(e.model_file());
  ASSERT_EQ(::mkfifo(e.model_file().c_str(), 0600), 0);
  answer(false);
  EXPECT_EQ(open_model_file(e.model_file()).error(), "model_missing");
}

TEST(ModelDownload, WithoutALengthEveryChunkReportsMinusOneAndTheEnd100) {
  Env e;
  e.point_at_server(sha256_hex(e.body));
  e.server.route("/model.bin", {.body = e.body, .send_length = false, .piece = 65536,
                                .piece_delay = std::chrono::milliseconds(20)});
  auto out = e.download();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(read_all(e.model_file()), e.body);
  EXPECT_FALSE(fs::exists(e.part_file()));
  auto msgs = e.tc.shell->channel(3);
  ASSERT_GE(msgs.size(), 3u);
  for (size_t i = 0; i + 1 < msgs.size(); ++i)
    EXPECT_EQ(msgs[i], R"({"progress":-1.0,"stage":"download-model"})") << i;
  EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"download-model"})");
  EXPECT_FALSE(model_present("sv-small"));  // smaller than the real model's minimum
}

TEST(ModelDownload, WithALengthProgressStaysBelow100UntilTheFileIsInPlace) {
  Env e;
  // The catalogue's digest in upper case still matches.
  e.point_at_server(sha256_hex(e.body, true));
  e.server.route("/model.bin", {.body = e.body, .piece = 50000,
                                .piece_delay = std::chrono::milliseconds(10)});
  auto out = e.download();
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(read_all(e.model_file()), e.body);
  auto msgs = e.tc.shell->channel(3);
  ASSERT_GE(msgs.size(), 3u);
  float last = -1;
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    float p = json::Value::parse(msgs[i])["progress"].get<float>();
    EXPECT_GE(p, last) << i;
    EXPECT_LE(p, 99.9f) << i;
    EXPECT_GT(p, 0.0f) << i;
    last = p;
  }
  EXPECT_EQ(msgs[msgs.size() - 2], R"({"progress":99.9,"stage":"download-model"})");
  EXPECT_EQ(msgs.back(), R"({"progress":100.0,"stage":"download-model"})");
  // The verified digest is recorded beside the model with the file's size.
  std::string record = read_all(e.record_file());
  EXPECT_EQ(record.rfind("sha256 " + sha256_hex(e.body) + "\nsize 300000\nmtime_ns ", 0), 0u) << record;

  // A model already present is fetched again when asked.
  auto again = e.download("sv-small", 4);
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(e.server.requests().size(), 2u);
}

TEST(ModelDownload, FailuresLeaveNoPartFileAndTheEarlierModelUntouched) {
  struct Case {
    const char* name;
    morvane::testing::LocalHttpServer::Route route;
    bool right_digest;
    std::string expect_prefix;
  };
  std::string body(200000, 'm');
  // Each route is built as a named value: GCC 12 takes the members of temporaries in a braced
  // list for uninitialized when optimising.
  using Route = morvane::testing::LocalHttpServer::Route;
  std::vector<Case> cases;
  auto add = [&](const char* name, const Route& route, std::string prefix) {
    cases.push_back(Case{name, route, true, std::move(prefix)});
  };
  Route not_found;
  not_found.status = 404;
  not_found.body = "no";
  add("404", not_found, "download failed: The requested URL returned error: 404");
  Route cut;
  cut.body = body.substr(0, 150000);
  cut.declared_length = body.size();
  add("cut body", cut, "read: ");
  Route wrong;
  wrong.body = body + "x";
  add("wrong digest", wrong,
      "model_checksum_mismatch: expected " + sha256_hex(body) + ", got " + sha256_hex(body + "x"));
  Route unsized;
  unsized.body = body.substr(0, 10);
  unsized.send_length = false;
  add("no length, cut", unsized, "model_checksum_mismatch: ");
  for (Case& c : cases) {
    Env e;
    e.body = body;
    e.point_at_server(sha256_hex(body));
    e.server.route("/model.bin", c.route);
    fs::create_directories(e.models());
    std::ofstream(e.model_file(), std::ios::binary) << "the earlier model";
    auto out = e.download();
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.text.rfind(c.expect_prefix, 0), 0u) << c.name << ": " << out.text;
    EXPECT_FALSE(fs::exists(e.part_file())) << c.name;
    EXPECT_EQ(read_all(e.model_file()), "the earlier model") << c.name;
    EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty());
  }
}

// Two requests for one model: the second joins the first (one transfer, the same outcome). When
// one of them is cancelled, at most one succeeds, and the model in place is the catalogue's.
TEST(ModelDownload, ASecondRequestJoinsTheFirstAndCancellingOneKeepsTheModelWhole) {
  enum class Cancel { None, First, Second };
  struct Case {
    const char* name;
    Cancel cancel;
    int successes;
    size_t requests;
  };
  for (Case c : {Case{"none cancelled", Cancel::None, 2, 1}, Case{"joiner cancelled", Cancel::Second, 1, 1},
                 Case{"first cancelled", Cancel::First, 1, 2}}) {
    Env e;
    e.point_at_server(sha256_hex(e.body));
    // Paced pieces, then a stall until released: the first request is still running when the
    // second one arrives and when the cancellation lands.
    e.server.route("/model.bin", {.body = e.body, .piece = 10000,
                                  .piece_delay = std::chrono::milliseconds(5), .stall_after = 150000});
    morvane::testing::Outcome first, second;
    std::thread a([&] { first = e.download("sv-small", 3, "dl-a"); });
    EXPECT_TRUE(morvane::testing::wait_for([&] { return !e.tc.shell->channel(3).empty(); })) << c.name;
    std::thread b([&] { second = e.download("sv-small", 4, "dl-b"); });
    // The joined request hears how far the running download is, also when it joins while the
    // transfer stalls. (No ASSERT while the threads run: they are joined below whatever happens.)
    EXPECT_TRUE(morvane::testing::wait_for([&] { return !e.tc.shell->channel(4).empty(); })) << c.name;
    if (c.cancel == Cancel::First) {
      EXPECT_TRUE(cancel_job(e.app->cancelled_jobs, "dl-a").ok());
      a.join();
    } else if (c.cancel == Cancel::Second) {
      EXPECT_TRUE(cancel_job(e.app->cancelled_jobs, "dl-b").ok());
      b.join();
    }
    e.server.release();
    if (a.joinable()) a.join();
    if (b.joinable()) b.join();
    EXPECT_EQ(int(first.ok) + int(second.ok), c.successes) << c.name << ": " << first.text << " / " << second.text;
    if (c.cancel == Cancel::First) {
      EXPECT_EQ(first.text, "cancelled") << c.name;
    }
    if (c.cancel == Cancel::Second) {
      EXPECT_EQ(second.text, "cancelled") << c.name;
    }
    EXPECT_EQ(e.server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(sha256_hex(read_all(e.model_file())), sha256_hex(e.body)) << c.name;
    EXPECT_FALSE(fs::exists(e.part_file())) << c.name;
    if (second.ok) {
      EXPECT_EQ(e.tc.shell->channel(4).back(), R"({"progress":100.0,"stage":"download-model"})") << c.name;
    }
    EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty()) << c.name;
  }
}

// A site that keeps sending, or announces more than the row's size allows, is stopped at the
// limit: nothing is left in the models folder and an earlier model stays.
TEST(ModelDownload, ABodyOverTheRowsLimitIsRefused) {
  std::string piece(65536, 'e');
  struct Case {
    const char* name;
    morvane::testing::LocalHttpServer::Route route;
  };
  std::vector<Case> cases = {
      {"endless body", {.body = piece, .send_length = false, .endless = true}},
      {"announced length over the limit", {.body = piece, .declared_length = 3000000}},
  };
  for (Case& c : cases) {
    Env e;
    e.point_at_server(sha256_hex(piece), "/model.bin", 1);  // 1 MB: the limit is 2,298,576 bytes
    ASSERT_EQ(download_limit(*find_speech_model("sv-small")), 2298576u);
    e.server.route("/model.bin", c.route);
    fs::create_directories(e.models());
    std::ofstream(e.model_file(), std::ios::binary) << "the earlier model";
    auto out = e.download();
    EXPECT_EQ(out.text, "err.modelTooLarge") << c.name;
    EXPECT_FALSE(fs::exists(e.part_file())) << c.name;
    EXPECT_FALSE(fs::exists(e.record_file())) << c.name;
    EXPECT_EQ(read_all(e.model_file()), "the earlier model") << c.name;
  }
}

TEST(ModelDownload, CancelDuringAStallAnswersWithinASecond) {
  Env e;
  e.point_at_server(sha256_hex(e.body));
  e.server.route("/model.bin", {.body = e.body, .stall_after = 100000});
  fs::create_directories(e.models());
  std::ofstream(e.model_file(), std::ios::binary) << "the earlier model";
  morvane::testing::Outcome out;
  std::thread t([&] { out = e.download("sv-small", 3, "dl-stall"); });
  ASSERT_TRUE(morvane::testing::wait_for([&] { return e.server.stalled(); }));
  // The part file exists while the body arrives.
  ASSERT_TRUE(morvane::testing::wait_for([&] { return fs::exists(e.part_file()); }));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_job(e.app->cancelled_jobs, "dl-stall").ok());
  t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.text, "cancelled");
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(e.part_file()));
  EXPECT_EQ(read_all(e.model_file()), "the earlier model");
  // The job released its id.
  EXPECT_TRUE(e.app->cancelled_jobs->lock()->empty());
}

TEST(ModelDownload, RefusesUnknownModelsMissingDigestsPlainHttpAndAFolderItCannotMake) {
  Env e;
  EXPECT_EQ(e.download("xx").text, "unknown_model");
  e.point_at_server("");
  EXPECT_EQ(e.download().text, "download failed: no checksum configured");
  std::vector<SpeechModel> rows = speech_models();
  rows[0].url = "http://example.com/model.bin";
  rows[0].sha256 = std::string(64, '0');
  set_speech_models(rows);
  EXPECT_EQ(e.download().text, "download failed: model URLs must use https");
  EXPECT_TRUE(e.server.requests().empty());
  // A refused request creates no part file either.
  EXPECT_FALSE(fs::exists(e.part_file()));
  // The data folder is a file: the models folder cannot be made.
  fs::remove_all(e.env.root() / "data");
  fs::create_directories(e.env.root() / "data");
  std::ofstream(e.env.root() / "data" / kBundleId) << "x";
  EXPECT_EQ(e.download().text.rfind("create dir: ", 0), 0u);
}

}  // namespace
}  // namespace morvane::transcribe
