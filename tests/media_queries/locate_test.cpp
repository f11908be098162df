#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "media/locate.hpp"
#include "query_fixture.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using json::Value;

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mv-locate-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path touch(const fs::path& rel) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  // name → paths, from the command's answer.
  std::map<std::string, std::vector<std::string>> run(const Value& args, const char* cmd) {
    auto out = fx_.call_args(cmd, args);
    EXPECT_TRUE(out.ok) << out.text;
    std::map<std::string, std::vector<std::string>> m;
    for (const auto& e : Value::parse(out.text)) m[e["name"]].push_back(e["path"]);
    return m;
  }
  fs::path root_;
  QueryFixture fx_;
};

TEST_F(LocateTest, DepthCaseAndCopies) {
  touch("1/2/3/4/5/6/deep6.wav");
  touch("1/2/3/4/5/6/7/deep7.wav");
  fs::path take = touch("x/Take1.WAV");
  for (int i = 0; i < 6; ++i) touch("copies/" + std::to_string(i) + "/dup.wav");
  fs::create_directory_symlink(root_ / "1", root_ / "loop");  // links may loop; the walk is bounded
  fs::create_symlink(root_ / "nowhere", root_ / "broken.wav");

  auto found = run(Value{{"dirs", {root_.string()}},
                         {"names", {"deep6.wav", "deep7.wav", "take1.wav", "TAKE1.wav", "dup.wav",
                                    "broken.wav"}}},
                   "locate_sources_in_dirs");
  EXPECT_EQ(found.count("deep6.wav"), 1u);
  EXPECT_EQ(found.count("deep7.wav"), 0u);
  ASSERT_EQ(found.count("take1.wav"), 1u);
  EXPECT_EQ(found["take1.wav"], std::vector<std::string>{take.string()});
  EXPECT_EQ(found.count("TAKE1.wav"), 0u);  // same key: reported under the first spelling
  EXPECT_EQ(found["dup.wav"].size(), 4u);
  EXPECT_EQ(found.count("broken.wav"), 1u);
}

TEST_F(LocateTest, PathsWithBytesThatAreNotUtf8AreAnsweredReplaced) {
  touch("caf\xe9/a.wav");  // a Latin-1 folder name
  auto out = fx_.call_args("locate_sources_in_dirs",
                           Value{{"dirs", {root_.string()}}, {"names", {"a.wav"}}});
  ASSERT_TRUE(out.ok) << out.text;
  auto parsed = Value::parse(out.text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << "not valid JSON";
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["path"], (root_ / "caf\xef\xbf\xbd/a.wav").string());
}

TEST_F(LocateTest, RootsAreCheckedAndSkipped) {
  touch("good/a.wav");
  auto found = run(Value{{"dirs", {"relative/dir", (root_ / "x/../good").string(),
                                   (root_ / "missing").string(), (root_ / "good").string()}},
                         {"names", {"a.wav"}}},
                   "locate_sources_in_dirs");
  EXPECT_EQ(found["a.wav"].size(), 1u);
  EXPECT_TRUE(run(Value{{"dirs", {root_.string()}}, {"names", Value::array()}},
                  "locate_sources_in_dirs").empty());

  EXPECT_EQ(fx_.call_args("locate_sources_in_dir", Value{{"dir", "rel"}, {"names", {"a.wav"}}}).text,
            "path must be absolute");
  EXPECT_EQ(fx_.call_args("locate_sources_in_dir",
                          Value{{"dir", (root_ / "missing").string()}, {"names", {"a.wav"}}}).text,
            "output directory does not exist");
  EXPECT_EQ(run(Value{{"dir", root_.string()}, {"names", {"a.wav"}}}, "locate_sources_in_dir")
                .at("a.wav").size(), 1u);
}

TEST_F(LocateTest, StopsBeforeFurtherRootsOnceEverythingIsFound) {
  touch("first/a.wav");
  touch("second/a.wav");
  auto found = scan_dirs_for_names({(root_ / "first").string(), (root_ / "second").string()},
                                   {"a.wav"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].second.size(), 1u);
}

// Every third read of a listing fails as an unreadable entry does (EIO, nothing returned).
int g_reads = 0;
struct dirent* flaky_readdir(DIR* d) {
  if (++g_reads % 3 == 0) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(d);
}

TEST_F(LocateTest, AnUnreadableEntryIsSkippedAndTheFolderReadOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("f" + std::to_string(i) + ".wav");
    touch("many/" + names.back());
  }
  g_reads = 0;
  set_locate_readdir_for_testing(flaky_readdir);
  const FoundMap found = scan_dirs_for_names({(root_ / "many").string()}, names);
  set_locate_readdir_for_testing(nullptr);
  EXPECT_EQ(found.size(), names.size());
  EXPECT_GT(g_reads, 12);
}

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("ÅSA.WAV"), "åsa.wav");
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");  // full mapping, not one-to-one
}

}  // namespace
}  // namespace morvane::media
