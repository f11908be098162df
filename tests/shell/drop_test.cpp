#include <gtest/gtest.h>

#include "shell/drop.hpp"

namespace morvane::shell {
namespace {

TEST(Drop, FileUrisBecomeLocalPaths) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///home/a/take%201.wav", "/home/a/take 1.wav"},
      {"file://localhost/srv/x.flac", "/srv/x.flac"},
      {"file:///%C3%A5ngest.wav", "/\xc3\xa5ngest.wav"},
      {"file:///a%2", "/a%2"},
      {"file://server/share/x.wav", std::nullopt},
      {"https://example.com/x.wav", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(path_from_file_uri(uri), path) << uri;
  EXPECT_EQ(paths_from_uris({"file:///a", "smb://x/y", "file:///b"}),
            (std::vector<std::string>{"/a", "/b"}));
}

TEST(Drop, EnterWaitsForTheFileList) {
  DropTracker t;
  t.begin(10, 20);
  EXPECT_EQ(t.over(11, 21), std::nullopt);
  auto released = t.files({"/a.wav", "/b \"q\".wav"});
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0],
            R"({"type":"enter","paths":["/a.wav","/b \"q\".wav"],"position":{"x":11,"y":21}})");
  EXPECT_EQ(t.over(30, 40), R"({"type":"over","position":{"x":30,"y":40}})");
  EXPECT_EQ(t.drop(31, 41),
            R"({"type":"drop","paths":["/a.wav","/b \"q\".wav"],"position":{"x":31,"y":41}})");
  EXPECT_TRUE(t.finished());
  // Nothing more after the drop.
  EXPECT_EQ(t.leave(), std::nullopt);
  EXPECT_EQ(t.over(1, 1), std::nullopt);
}

TEST(Drop, DropBeforeTheListReleasesEnterAndDrop) {
  DropTracker t;
  t.begin(1, 2);
  EXPECT_EQ(t.drop(5, 6), std::nullopt);
  EXPECT_FALSE(t.finished());
  auto released = t.files({"/x.wav"});
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0], R"({"type":"enter","paths":["/x.wav"],"position":{"x":5,"y":6}})");
  EXPECT_EQ(released[1], R"({"type":"drop","paths":["/x.wav"],"position":{"x":5,"y":6}})");
  EXPECT_TRUE(t.finished());
}

TEST(Drop, LeaveIsToldOnlyAfterEnter) {
  DropTracker t;
  t.begin(0, 0);
  EXPECT_EQ(t.leave(), std::nullopt);
  EXPECT_TRUE(t.files({"/a"}).empty()) << "a list that comes after the leave is not an enter";
  t.begin(0, 0);
  t.files({"/a"});
  EXPECT_EQ(t.leave(), R"({"type":"leave"})");
  EXPECT_EQ(t.drop(1, 1), std::nullopt);
}

}  // namespace
}  // namespace morvane::shell
