#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "media/collect.hpp"
#include "query_fixture.hpp"
#include "support/refused_fchmod.hpp"

namespace fs = std::filesystem;

namespace morvane::media {
namespace {

using json::Value;

TEST(CollectNames, CleaningTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"My Take (final).wav", "My_Take_final_.wav"},
      {"Intervju – del 1.wav", "Intervju_del_1.wav"},
      {"Åsa.wav", "Åsa.wav"},
      {"straße-ß_1.flac", "straße-ß_1.flac"},
      {"###.wav", "source.wav"},  // would otherwise be ".wav", which no longer opens as audio
      {"***", "source"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_media_name(c.in), c.out) << c.in;
}

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mv-collect-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "dest");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string file(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  testing::Outcome collect(const Value& sources) {
    return fx_.call("collect_project_files",
                    Value{{"destDir", (root_ / "dest").string()}, {"sources", sources}});
  }
  fs::path root_;
  QueryFixture fx_;
};

TEST_F(CollectTest, CopiesWithUniqueNames) {
  std::string a = file("a/take.wav", "A");
  std::string b = file("b/take.wav", "B");
  auto out = collect(Value::array({Value{{"sourceId", "s1"}, {"path", a}},
                                   Value{{"sourceId", "s2"}, {"path", b}}}));
  ASSERT_TRUE(out.ok) << out.text;
  fs::path media = root_ / "dest" / "media";
  EXPECT_EQ(Value::parse(out.text), Value::array({Value{{"sourceId", "s1"}, {"path", (media / "take.wav").string()},
                                          {"relativePath", "media/take.wav"}},
                                    Value{{"sourceId", "s2"}, {"path", (media / "take_2.wav").string()},
                                          {"relativePath", "media/take_2.wav"}}}));
  EXPECT_EQ(out.text.rfind(R"([{"sourceId":"s1","path":)", 0), 0u);  // members in order
  std::ifstream f(media / "take_2.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "B");
  // A second collect never overwrites the first copies.
  auto again = collect(Value::array({Value{{"sourceId", "s1"}, {"path", a}}}));
  EXPECT_NE(again.text.find("media/take_3.wav"), std::string::npos);
}

// Collecting into a share mounted by the file manager, which refuses the mode copy: the copies
// are made all the same and stay private; another failure of the copy rolls them back.
TEST_F(CollectTest, AFolderThatRefusesModesStillTakesTheCopies) {
  std::string a = file("a/take.wav", "A");
  ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
  fs::path media = root_ / "dest" / "media";
  for (int refusal : {ENOTSUP, EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refusal));
    fs::remove_all(media);
    morvane::testing::ScopedRefusedFchmod refused(refusal);
    auto out = collect(Value::array({Value{{"sourceId", "s1"}, {"path", a}}}));
    ASSERT_TRUE(out.ok) << out.text;
    std::ifstream f(media / "take.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "A");
    struct stat st {};
    ASSERT_EQ(::stat((media / "take.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  fs::remove_all(media);
  morvane::testing::ScopedRefusedFchmod failing(EIO);
  EXPECT_FALSE(collect(Value::array({Value{{"sourceId", "s1"}, {"path", a}}})).ok);
  EXPECT_TRUE(fs::is_empty(media));
}

TEST_F(CollectTest, FailureRollsBackEarlierCopies) {
  std::string a = file("a/one.wav", "1");
  std::string c = file("c/three.wav", "3");
  std::string missing = (root_ / "gone.wav").string();
  auto out = collect(Value::array({Value{{"sourceId", "1"}, {"path", a}},
                                   Value{{"sourceId", "2"}, {"path", missing}},
                                   Value{{"sourceId", "3"}, {"path", c}}}));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "copy " + missing + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(root_ / "dest" / "media"));
  EXPECT_TRUE(fs::is_empty(root_ / "dest" / "media"));

  auto bad_ext = collect(Value::array({Value{{"sourceId", "1"}, {"path", a}},
                                       Value{{"sourceId", "2"}, {"path", "/x/notes.txt"}}}));
  EXPECT_EQ(bad_ext.text, "audio file extension not allowed: .txt");
  EXPECT_TRUE(fs::is_empty(root_ / "dest" / "media"));
}

// The rollback deletes the copies by their real paths: under a destination whose name is not
// UTF-8 nothing is left behind, and a sibling folder whose name is that name's readable form
// (with U+FFFD) is never touched.
TEST_F(CollectTest, RollbackDeletesByTheRealPath) {
  std::string a = file("a/take.wav", "A");
  fs::path dest = root_ / "caf\xe9";
  fs::path sibling = root_ / "caf\xef\xbf\xbd";
  fs::create_directories(dest);
  std::string keep = file("caf\xef\xbf\xbd/media/take.wav", "sibling's own");
  auto out = collect_project_files(dest.string(), {{"s1", a}, {"s2", (root_ / "gone.wav").string()}});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(fs::is_empty(dest / "media"));
  std::ifstream f(keep);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "sibling's own");
}

// A source that is not a regular file is refused at once, never read: a pipe would wait for a
// writer forever.
TEST_F(CollectTest, APipeOrFolderAmongTheSourcesIsRefusedAtOnce) {
  std::string a = file("a/take.wav", "A");
  fs::path fifo = root_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(root_ / "folder.wav");
  for (const fs::path& p : {fifo, root_ / "folder.wav"}) {
    SCOPED_TRACE(p.string());
    auto answer = std::make_shared<std::promise<testing::Outcome>>();
    std::thread([this, answer, a, p] {
      answer->set_value(collect(Value::array({Value{{"sourceId", "1"}, {"path", a}},
                                              Value{{"sourceId", "2"}, {"path", p.string()}}})));
    }).detach();
    auto fut = answer->get_future();
    if (fut.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);  // lets a stuck open go
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "no answer within a second";
      fut.wait();
      continue;
    }
    testing::Outcome out = fut.get();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "copy " + p.string() + ": " +
                            (p == fifo ? "Invalid argument (os error 22)" : "Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_empty(root_ / "dest" / "media"));
  }
}

TEST_F(CollectTest, DestinationChecks) {
  EXPECT_EQ(collect(Value::array()).text, "[]");
  EXPECT_TRUE(fs::is_directory(root_ / "dest" / "media"));
  std::string f = file("plain.txt", "x");
  EXPECT_EQ(fx_.call("collect_project_files", Value{{"destDir", f}, {"sources", Value::array()}}).text,
            "output directory does not exist");
  EXPECT_EQ(fx_.call("collect_project_files", Value{{"destDir", "rel"}, {"sources", Value::array()}}).text,
            "path must be absolute");
  EXPECT_EQ(fx_.call("collect_project_files", Value{{"destDir", "/"}, {"sources", Value{{"x", 1}}}}).text,
            "invalid args `req` for command `collect_project_files`: invalid type: map, expected a "
            "sequence");
}

}  // namespace
}  // namespace morvane::media
