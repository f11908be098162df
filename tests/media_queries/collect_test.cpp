#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "media/collect.hpp"
#include "query_fixture.hpp"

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
