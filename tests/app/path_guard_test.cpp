/*
 * Runs a table of paths through the four validators and compares the exact refusal text. Checks
 * come in a fixed order: empty or NUL-bearing text, then absoluteness, then "..", then the
 * extension, which validate_absolute_path skips.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/path_guard.hpp"

namespace morvane {
namespace {

enum class Kind { Absolute, Audio, Project, Session };

struct Case {
  std::string path;
  Kind kind;
  const char* answer;  // nullptr: passes
};

TEST(PathGuard, Table) {
  // The NUL is added as a single character, because a plain literal would end there.
  const std::string nul = std::string("/a/b") + '\0' + ".wav";
  const std::string rel_nul = std::string("a") + '\0';
  // Order shows where a path has two faults: "a" plus NUL is relative too, yet answers "invalid
  // path". Only a component that is exactly ".." counts as traversal, so "..b.wav" passes. A name
  // such as ".wav" has no extension, "b." has an empty one, and "b.tar.gz" is judged by ".gz".
  // Case is folded, a trailing slash is ignored, and an extension that is not valid UTF-8 counts
  // as none.
  const Case cases[] = {
      {"", Kind::Audio, "invalid path"},
      {nul, Kind::Audio, "invalid path"},
      {rel_nul, Kind::Absolute, "invalid path"},
      {"music/a.wav", Kind::Audio, "path must be absolute"},
      {"~/a.wav", Kind::Audio, "path must be absolute"},
      {"/a/../b.wav", Kind::Audio, "path traversal is not allowed"},
      {"/a/..", Kind::Absolute, "path traversal is not allowed"},
      {"/a/./b.wav", Kind::Audio, nullptr},
      {"//a//b.wav", Kind::Audio, nullptr},
      {"/a/..b.wav", Kind::Audio, nullptr},
      {"/a/.../x", Kind::Absolute, nullptr},
      {"/a/B.WAV", Kind::Audio, nullptr},
      {"/a/b.Mp3", Kind::Audio, nullptr},
      {"/a/b.aif", Kind::Audio, nullptr},
      {"/a/.wav", Kind::Audio, "audio file must have an extension"},
      {"/a/.hidden", Kind::Project, "project file must have an extension"},
      {"/a/wav", Kind::Audio, "audio file must have an extension"},
      {"/", Kind::Audio, "audio file must have an extension"},
      {"/a/b.", Kind::Audio, "audio file extension not allowed: ."},
      {"/a/b.tar.gz", Kind::Audio, "audio file extension not allowed: .gz"},
      {"/a/b.WMA", Kind::Audio, "audio file extension not allowed: .wma"},
      {"/a/b.wav/", Kind::Audio, nullptr},
      {"/a/b.sesx", Kind::Project, "project file extension not allowed: .sesx"},
      {"/a/b.sesx", Kind::Session, nullptr},
      {"/a/b.morv", Kind::Project, nullptr},
      {"/a/b", Kind::Session, "Session file must have an extension"},
      {"/a/b.wav", Kind::Session, "Session file extension not allowed: .wav"},
      {"/a/b.w\xff", Kind::Audio, "audio file must have an extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = c.kind == Kind::Absolute  ? validate_absolute_path(c.path)
               : c.kind == Kind::Audio   ? validate_audio_path(c.path)
               : c.kind == Kind::Project ? validate_project_path(c.path)
                                         : validate_session_path(c.path);
    // A null answer means the path must pass; otherwise the whole message has to match.
    if (c.answer) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.answer);
    } else {
      EXPECT_TRUE(s.ok()) << s.error();
    }
  }
}

}  // namespace
}  // namespace morvane
