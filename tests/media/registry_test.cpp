/*
 * Exercises the source registry, partly through the commands that act on it and partly by direct
 * calls. Fixture shares one registry between the command context and the test, so a test can send
 * a command and then look at the same map. Sources are backed by PCM files that vanish with their
 * last reference, which makes a file's existence the evidence of who still holds a source. The
 * last test covers background rate conversions, which are listed and cancelled by id while they
 * run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "media/commands.hpp"
#include "media/pcm_scratch.hpp"
#include "media/rate_convert.hpp"
#include "media/result_writers.hpp"
#include "media/source.hpp"
#include "media/temp_env.hpp"
#include "support/fake_shell.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using morvane::testing::invoke;
using morvane::testing::TestContext;
using testing::TempEnv;

// Member order matters: env comes first, so TMPDIR points into the private folder before any PCM
// file is made, and it is destroyed last, after the registry has let go of its sources.
struct Fixture {
  TempEnv env;
  TestContext tc;
  CommandTable table;
  std::shared_ptr<SourceRegistry> reg = std::make_shared<SourceRegistry>();
  Fixture() {
    // The context gets the same shared registry as reg, so what a command changes is visible to
    // the test.
    tc.states->manage(reg);
    register_commands(table);
  }
  morvane::testing::Outcome call(const std::string& name, const std::string& args) {
    return invoke(table, tc.ctx(), name, json::Value::parse(args));
  }
  // The returned pointer is a reference besides the registry's. Callers that ignore it leave the
  // registry as the only owner; callers that keep it also keep the PCM file alive.
  SourcePtr add(const std::string& id) {
    std::vector<float> s = {0.1f, 0.2f};
    SourcePtr src = write_pcm_scratch(s, 1, 48000, 2);
    reg->register_source(id, src);
    return src;
  }
};

TEST(SourceCommands, RemoveSourceForgetsOneId) {
  Fixture f;
  f.add("a");
  auto b = f.add("b");
  // The path is copied first because b is then reset. With b still held, the file would survive
  // the removal and the check below would fail.
  std::string b_file = *b->pcm_path();
  b.reset();
  // An unknown id is no error: it answers null just as a real removal does, and only the registry
  // size tells them apart.
  auto out = f.call("remove_source", R"({"id":"zzz"})");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(f.reg->size(), 2u);
  out = f.call("remove_source", R"({"id":"b"})");
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(f.reg->size(), 1u);
  EXPECT_FALSE(fs::exists(b_file));  // the registry held the last reference
  out = f.call("remove_source", R"({})");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.text.find("missing required key id"), std::string::npos);
}

TEST(SourceCommands, RetainSourcesKeepsListedAndPendingTake) {
  Fixture f;
  for (auto id : {"a", "b", "c", "take"}) f.add(id);
  SourceInfo take;
  take.id = "take";
  *f.reg->pending_take().lock() = take;
  // Of the four sources, a is listed and take is protected as the pending take, so b and c go and
  // the answer is 2, the number removed. The unknown id in the list has no effect.
  auto out = f.call("retain_sources", R"({"ids":["a","unknown"]})");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.text, "2");
  EXPECT_TRUE(f.reg->get_source("a"));
  EXPECT_TRUE(f.reg->get_source("take"));
  EXPECT_FALSE(f.reg->get_source("b"));
  *f.reg->pending_take().lock() = std::nullopt;
  // With the pending take cleared, an empty list protects nothing, so the remaining a and take are
  // removed.
  EXPECT_EQ(f.call("retain_sources", R"({"ids":[]})").text, "2");
  EXPECT_EQ(f.reg->size(), 0u);
  EXPECT_TRUE(f.env.pcm_files().empty());
}

// With the lock poisoned, commands still succeed with their usual "nothing done" answers, so the
// cause has to be found in the log. Each of the four operations logs its own wording.
TEST(SourceCommands, PoisonedRegistryChangesNothing) {
  Fixture f;
  f.add("a");
  f.reg->map().poison();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.call("retain_sources", R"({"ids":[]})").text, "0");
  EXPECT_EQ(f.call("remove_source", R"({"id":"a"})").text, "null");
  EXPECT_FALSE(f.reg->get_source("a"));  // reads answer nothing
  EXPECT_FALSE(f.reg->register_source("b", nullptr));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[morvane] source registry lock poisoned while pruning sources: "),
            std::string::npos);
  EXPECT_NE(log.find("while removing source"), std::string::npos);
  EXPECT_NE(log.find("while reading source"), std::string::npos);
  EXPECT_NE(log.find("while adding source"), std::string::npos);
  // The file of a is still there, since the refused prune and removal left the map's reference in
  // place.
  EXPECT_EQ(f.env.pcm_files().size(), 1u);
}

TEST(SourceCommands, FileStatusAnswersExistenceKindAndSize) {
  Fixture f;
  fs::path root = f.env.root();
  std::ofstream(root / "p.morvn") << "12345";
  fs::create_symlink(root / "p.morvn", root / "link.wav");
  fs::create_directories(root / "folder.wav");
  // text holds the JSON answer when ok is true and the error message otherwise.
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  };
  for (const Case& k : {
           Case{(root / "none.wav").string(), true, R"({"exists":false,"isFile":false,"bytes":null})"},
           Case{(root / "p.morvn").string(), true, R"({"exists":true,"isFile":true,"bytes":5})"},
           Case{(root / "link.wav").string(), true, R"({"exists":true,"isFile":true,"bytes":5})"},
           Case{"/x/a.txt", false, "Session file extension not allowed: .txt"},
           Case{"relative.wav", false, "path must be absolute"},
           Case{"/a/../b.sesx", false, "path traversal is not allowed"},
       }) {
    // The link is followed, so link.wav reports the 5 bytes of p.morvn. The three refusals depend
    // on the path text alone.
    auto out = f.call("file_status", json::Value({{"path", k.path}}).dump());
    EXPECT_EQ(out.ok, k.ok) << k.path;
    EXPECT_EQ(out.text, k.text) << k.path;
  }
  // The size reported for a folder depends on the file system, so only the text before the number
  // is compared.
  auto dir = f.call("file_status", json::Value({{"path", (root / "folder.wav").string()}}).dump());
  EXPECT_EQ(dir.text.rfind(R"({"exists":true,"isFile":false,"bytes":)", 0), 0u);
  // A file under a regular file: not "missing", the system's own error.
  auto bad = f.call("file_status", json::Value({{"path", (root / "p.morvn" / "x.wav").string()}}).dump());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Not a directory (os error 20)");
}

TEST(SourceRegistry, RegisteringAnIdAgainReplacesAndReleasesTheOldSource) {
  Fixture f;
  // The pointer returned by add lasts only for this statement; afterwards the registry alone owns
  // the old source, until held takes a second reference.
  std::string old_file = *f.add("a")->pcm_path();
  SourcePtr held = f.reg->get_source("a");  // a job still reading the old source
  SourcePtr fresh = f.add("a");
  EXPECT_EQ(f.reg->size(), 1u);
  EXPECT_EQ(f.reg->get_source("a"), fresh);
  EXPECT_TRUE(fs::exists(old_file));
  // The registry already moved on to fresh, so held is the last reference to the old source and
  // dropping it deletes the file.
  drop_source(held);
  EXPECT_FALSE(fs::exists(old_file));
}

TEST(SourceRegistry, MappingOfAnOddLengthHasNoSamples) {
  TempEnv env;
  auto file = create_pcm_file();
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(write_all(file->fd, "12345", 5).ok());
  // Five bytes are not a multiple of the 4-byte float size. Mapping still succeeds, but the source
  // has no samples.
  auto src = map_pcm_file(file->fd, file->path, 1, 1, 48000);
  ::close(file->fd);
  ASSERT_TRUE(src.ok());
  EXPECT_TRUE((*src)->samples().empty());
  std::string path = file->path;
  // Assigning an error destroys the SourcePtr inside the result, which releases the mapped file.
  src = err("released");
  EXPECT_FALSE(fs::exists(path));
}

TEST(SourceIds, ShareTheProcessNumberAndNeverRepeat) {
  std::string first = new_source_id();
  ASSERT_EQ(first.rfind("src-", 0), 0u);
  // Everything up to and including the last dash is the shared part: an id such as src-123-5 would
  // give src-123-.
  std::string process_part = first.substr(0, first.rfind('-') + 1);
  std::set<std::string> ids{first};
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_source_id();
    EXPECT_EQ(id.rfind(process_part, 0), 0u);
    ids.insert(id);
  }
  // The set drops duplicates, so 1000 new ids plus the first must leave 1001 entries.
  EXPECT_EQ(ids.size(), 1001u);
}

}  // namespace
}  // namespace morvane::media

namespace morvane::media {
namespace {

TEST(SourceCommands, RateConversionsListAndCancel) {
  Fixture f;
  EXPECT_EQ(f.call("rate_conversions", "{}").text, "[]");
  // Three minutes at 44.1 kHz take far longer to convert than the next call takes to come.
  const size_t n = 180u * 44100u;
  SourcePtr src = Source::owned(std::vector<float>(n, 0.25f), 1, n, 44100);
  f.reg->register_source("src-b", src);
  f.reg->register_source("src-a", src);  // one source under two ids: the first id by order
  SourcePtr other = Source::owned(std::vector<float>(n, 0.25f), 1, n, 96000);
  // The slots are requested in this order, and the list below is expected in the same order. Only
  // src is registered, so the second entry has a null sourceId.
  std::shared_ptr<const RateSlot> slot = rate_slot(src, 48000);
  std::shared_ptr<const RateSlot> unregistered = rate_slot(other, 48000);
  ASSERT_TRUE(slot && unregistered);

  auto out = f.call("rate_conversions", "{}");
  ASSERT_TRUE(out.ok) << out.text;
  json::Value list = json::Value::parse(out.text);
  ASSERT_EQ(list.size(), 2u) << out.text;
  EXPECT_EQ(list[0]["id"].get<uint64_t>(), slot->id());
  EXPECT_EQ(list[0]["sourceId"].get<std::string>(), "src-a");
  EXPECT_EQ(list[0]["rate"].get<uint64_t>(), 48000u);
  EXPECT_GE(list[0]["progress"].get<double>(), 0.0);
  EXPECT_LE(list[0]["progress"].get<double>(), 1.0);
  EXPECT_TRUE(list[1]["sourceId"].is_null());

  const std::string cancel = R"({"id":)" + std::to_string(slot->id()) + "}";
  // Cancelling answers true while the conversion is still running. The slot then finishes waiting,
  // but with no converted samples.
  EXPECT_EQ(f.call("cancel_rate_conversion", cancel).text, "true");
  ASSERT_TRUE(slot->wait(60000));
  EXPECT_EQ(slot->ready(), nullptr);  // the mix reads the source itself
  // The other conversion runs on to its end; then nothing is listed and nothing is cancelled.
  ASSERT_TRUE(unregistered->wait(60000) && unregistered->ready());
  EXPECT_EQ(f.call("rate_conversions", "{}").text, "[]");
  // An id that has ended and an id that matches no conversion both answer false, while a missing
  // id is an error.
  EXPECT_EQ(f.call("cancel_rate_conversion", cancel).text, "false");
  EXPECT_EQ(f.call("cancel_rate_conversion", R"({"id":0})").text, "false");
  EXPECT_FALSE(f.call("cancel_rate_conversion", "{}").ok);
}

}  // namespace
}  // namespace morvane::media
