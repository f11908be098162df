/*
 * Runs the project commands against real files in a private folder and checks both the answer and
 * what is left on disk. ProjectFiles registers the commands in a table, and call sends a name with
 * JSON arguments through invoke. For the atomic write, a ScopedFileOps puts a FaultyOps in place
 * of the real file operations for the length of one save, so chosen steps fail and the fallback
 * routes and their backups show. Reveal takes away the session bus and drains the fake shell's
 * main-thread posts until a folder has been opened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "app/json_write.hpp"
#include "data_home.hpp"
#include "project/commands.hpp"
#include "project/file_ops.hpp"
#include "project/files.hpp"
#include "support/fake_shell.hpp"
#include "support/refused_fchmod.hpp"

namespace fs = std::filesystem;

namespace morvane::project {
namespace {

using morvane::testing::DataHome;
using morvane::testing::invoke;
using morvane::testing::Outcome;
using morvane::testing::TestContext;

// Refuses chosen operations on chosen destinations. A "touched" failure first damages the
// destination (half the bytes, or a stub), as a write that ran out of space part-way does.
class FaultyOps : public FileOps {
 public:
  enum class Op { Write, Copy, Rename };
  // A fault hits when the operation and the exact destination path both match; the source of a
  // copy or rename plays no part.
  struct Fault {
    Op op;
    fs::path dest;
    int error;
    bool touched = false;
    int times = -1;  // -1: every time
  };
  // Searched in order: the first matching fault with uses left decides the outcome.
  std::vector<Fault> faults;

  // The damage is done through the base class by its qualified name, so it reaches the disk
  // without being matched against the faults again. For the 11 bytes of {"v":"new"} a touched
  // failure leaves the first 5.
  IoOutcome write_file(const fs::path& p, std::string_view bytes, bool sync) override {
    if (Fault* f = match(Op::Write, p)) {
      if (f->touched) FileOps::write_file(p, bytes.substr(0, bytes.size() / 2), false);
      return {f->error, f->touched};
    }
    return FileOps::write_file(p, bytes, sync);
  }
  // Shares Op::Write with write_file, so a single fault covers a destination whichever of the two
  // calls the save uses to write it.
  IoOutcome create_new_file(const fs::path& p, std::string_view bytes, unsigned mode) override {
    if (Fault* f = match(Op::Write, p)) {
      if (f->touched) FileOps::create_new_file(p, bytes.substr(0, bytes.size() / 2), mode);
      return {f->error, f->touched};
    }
    return FileOps::create_new_file(p, bytes, mode);
  }
  // The stub differs from both the old and the new text, so a target left damaged by a copy cannot
  // pass for either.
  IoOutcome copy_file(const fs::path& from, const fs::path& to) override {
    if (Fault* f = match(Op::Copy, to)) {
      if (f->touched) FileOps::write_file(to, "PARTIAL", false);
      return {f->error, f->touched};
    }
    return FileOps::copy_file(from, to);
  }
  // Answers with a bare error number, so touched has no effect on a rename fault.
  int rename(const fs::path& from, const fs::path& to) override {
    if (Fault* f = match(Op::Rename, to)) return f->error;
    return FileOps::rename(from, to);
  }

 private:
  // Looking up a fault also uses it up, so this must be called once per operation. A fault with
  // times 1 fails the first copy to the target and lets the second, the restore from the backup,
  // go through.
  Fault* match(Op op, const fs::path& dest) {
    for (Fault& f : faults) {
      if (f.op != op || f.dest != dest || f.times == 0) continue;
      // A negative count is left alone and so never reaches 0, which is what makes -1 last for the
      // whole save.
      if (f.times > 0) --f.times;
      return &f;
    }
    return nullptr;
  }
};

class ProjectFiles : public DataHome {
 protected:
  // The base runs first, so XDG_DATA_HOME already points into the temporary folder when the
  // commands are registered.
  void SetUp() override {
    DataHome::SetUp();
    register_commands(table);
  }
  Outcome call(const std::string& name, json::Value args = json::Value::object()) {
    return invoke(table, tc.ctx(), name, std::move(args));
  }
  Outcome save(const fs::path& p, const std::string& text) {
    return call("save_project_file", {{"path", p.string()}, {"contents", text}});
  }

  CommandTable table;
  TestContext tc;
};

TEST_F(ProjectFiles, SavesAndOpensTextUnchanged) {
  fs::path p = work / "Show.morvn";
  // The text mixes JSON escapes with a raw two-byte character. A save that parsed and rewrote the
  // JSON could turn one form into the other, so the bytes are compared as they are.
  const std::string text = "{\"name\":\"Show\",\"note\":\"r\\u00e4ksm\\u00f6rg\\u00e5s \xc3\xa5\"}";
  Outcome s = save(p, text);
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_EQ(s.text, "null");
  EXPECT_EQ(slurp(p), text);
  EXPECT_FALSE(present(work / "Show.morvn.tmp"));
  EXPECT_FALSE(present(recovery)) << "the normal route takes no backup";

  Outcome o = call("open_project_file", {{"path", p.string()}});
  ASSERT_TRUE(o.ok) << o.text;
  // A command answers in JSON, so the file's text comes back as one quoted and escaped string.
  EXPECT_EQ(o.text, json::quote(text));

  // A text that is not JSON is written all the same.
  ASSERT_TRUE(save(p, "not json {").ok);
  EXPECT_EQ(slurp(p), "not json {");
}

TEST_F(ProjectFiles, LeftoverTempFileIsReusedAndGone) {
  fs::path p = work / "Show.morvn";
  // The leftover is far longer than the new text: if it were reused without being emptied, a tail
  // of z characters would end up in the project.
  put(work / "Show.morvn.tmp", std::string(100000, 'z'));
  ASSERT_TRUE(save(p, "{}").ok);
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_FALSE(present(work / "Show.morvn.tmp"));
}

// The temporary file of a save is made afresh: a link planted under its name is removed, never
// followed, and the file it points at stays as it was.
TEST_F(ProjectFiles, ASaveNeverFollowsAPlantedLink) {
  fs::path p = work / "Show.morvn";
  put(p, "{\"v\":\"old\"}");
  fs::path victim = root / "victim.txt";
  put(victim, "precious");
  fs::create_symlink(victim, work / "Show.morvn.tmp");
  ASSERT_TRUE(save(p, "{\"v\":\"new\"}").ok);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(p), "{\"v\":\"new\"}");
  // Had the save written through the link, the rename would have moved the link itself to the
  // project's name.
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_FALSE(present(work / "Show.morvn.tmp"));

  // A folder in the way is refused, and the project keeps its text.
  fs::create_directory(work / "Show.morvn.tmp");
  Outcome o = save(p, "{\"v\":\"newer\"}");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "err.projectNotSaved");
  EXPECT_EQ(slurp(p), "{\"v\":\"new\"}");
}

// A project opened through a link is saved to its real file; the link stays a link, and the file
// keeps its permission bits.
TEST_F(ProjectFiles, ASaveThroughALinkWritesTheRealFileAndKeepsItsMode) {
  fs::create_directories(root / "real");
  fs::path real = root / "real" / "Show.morvn";
  put(real, "{\"v\":\"old\"}");
  // 0600 is not what a newly created file gets under a common umask such as 022, so finding it
  // afterwards shows that the mode was carried over.
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::path link = work / "Show.morvn";
  fs::create_symlink(real, link);

  Outcome o = save(link, "{\"v\":\"new\"}");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), real);
  EXPECT_EQ(slurp(real), "{\"v\":\"new\"}");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both folders are checked, since a temporary file could have been left beside the link or
  // beside the real file.
  EXPECT_FALSE(present(work / "Show.morvn.tmp"));
  EXPECT_FALSE(present(root / "real" / "Show.morvn.tmp"));

  // A plain file's mode is kept too.
  fs::path plain = work / "Plain.morvn";
  put(plain, "{}");
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  ASSERT_TRUE(save(plain, "{\"a\":1}").ok);
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A project on a file system without permission bits (a share mounted by the file manager
// answers the mode copy with ENOTSUP) is saved all the same, never more open than private.
TEST_F(ProjectFiles, ASaveWhereTheModeCopyIsRefusedSucceeds) {
  for (int refusal : {ENOTSUP, EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refusal));
    fs::path p = work / "Share.morvn";
    put(p, "{\"v\":\"old\"}");
    // The old file is readable by group and others. The check with 077 below therefore fails if
    // the replacement ends up with the old bits or with ordinary default ones.
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    {
      // The refusal lasts only for this block, so the next round's chmod comes after it has ended.
      morvane::testing::ScopedRefusedFchmod refused(refusal);
      Outcome o = save(p, "{\"v\":\"new\"}");
      ASSERT_TRUE(o.ok) << o.text;
    }
    EXPECT_EQ(slurp(p), "{\"v\":\"new\"}");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_FALSE(present(work / "Share.morvn.tmp"));
  }
}

// Opening something that is not a regular file answers at once: a pipe (or a link to one) would
// wait for a writer forever, a device would never end.
TEST_F(ProjectFiles, OpeningAPipeDeviceOrFolderAnswersAtOnce) {
  fs::path fifo = work / "pipe.morvn";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link shows that the check looks at what a path leads to and not at the link itself.
  fs::create_symlink(fifo, work / "to-pipe.morvn");
  fs::create_symlink("/dev/zero", work / "zero.morvn");
  fs::create_directory(work / "folder.morvn");
  fs::path session_fifo = work / "pipe.sesx";
  ASSERT_EQ(::mkfifo(session_fifo.c_str(), 0600), 0);
  const std::pair<std::string, fs::path> cases[] = {
      {"open_project_file", fifo},
      {"open_project_file", work / "to-pipe.morvn"},
      {"open_project_file", work / "zero.morvn"},
      {"open_project_file", work / "folder.morvn"},
      {"open_session_file", session_fifo},
  };
  for (const auto& [cmd, p] : cases) {
    SCOPED_TRACE(p.string());
    // Shared between the test and the detached thread, so the promise lives until the later of the
    // two lets go of it.
    auto answer = std::make_shared<std::promise<Outcome>>();
    // The call runs on its own thread because a blocked open could not be timed out from here. The
    // command and path are copied into the lambda, as the thread may outlast this round of the
    // loop.
    std::thread([this, answer, cmd = cmd, p = p] { answer->set_value(call(cmd, {{"path", p.string()}})); })
        .detach();
    auto fut = answer->get_future();
    if (fut.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      // Let a stuck open go (a writer comes and goes), so the test can end.
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      // Without a reader waiting on the pipe the non-blocking open fails and there is nothing to
      // close.
      if (w >= 0) ::close(w);
      ADD_FAILURE() << "no answer within a second";
      // The thread uses this fixture through its captured pointer, so the test may not move on and
      // end before the answer has arrived.
      fut.wait();
      continue;
    }
    Outcome o = fut.get();
    EXPECT_FALSE(o.ok);
    // A folder keeps the system's own error text, while pipes and devices share one message.
    EXPECT_EQ(o.text, p.filename() == "folder.morvn" ? "Is a directory (os error 21)"
                                                      : "not a regular file");
  }
}

TEST_F(ProjectFiles, PathGuardsAnswerBeforeAnyFileIsTouched) {
  // This file exists, so the refusals for it below come from its extension and not from a missing
  // file.
  put(work / "a.morvn", "x");
  // The one accepted row: .morv is allowed beside .morvn, and case does not matter.
  put(work / "b.MORV", "upper");
  struct Case {
    const char* cmd;
    std::string path;
    const char* answer;  // nullptr: accepted
  } cases[] = {
      {"save_project_file", "relative/a.morvn", "path must be absolute"},
      {"save_project_file", (work / "a.txt").string(), "project file extension not allowed: .txt"},
      {"save_project_file", (work / "../a.morvn").string(), "path traversal is not allowed"},
      {"open_project_file", (work / "b.MORV").string(), nullptr},
      {"open_project_file", (work / "noext").string(), "project file must have an extension"},
      {"open_session_file", (work / "a.morvn").string(),
       "Session file extension not allowed: .morvn"},
      {"save_text_file", (work / "a.morvn").string(),
       "transcript file extension not allowed: .morvn"},
      {"reveal_save_backup", (work / "a.sesx").string(),
       "project file extension not allowed: .sesx"},
      {"show_in_folder", "", "invalid path"},
      {"show_in_folder", "a/b", "path must be absolute"},
      {"show_in_folder", "/a/../b", "path traversal is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.path);
    // The same arguments go to each command, including those that only need the path.
    json::Value args = {{"path", c.path}, {"contents", "{}"}};
    Outcome o = call(c.cmd, args);
    if (c.answer) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c.answer);
    } else {
      EXPECT_TRUE(o.ok) << o.text;
    }
  }
  // The fixture never creates this folder itself, so its presence would mean that a command did.
  EXPECT_FALSE(present(data)) << "no refused call may create the data folder";
}

TEST_F(ProjectFiles, ReadErrorsKeepTheSystemText) {
  Outcome missing = call("open_project_file", {{"path", (work / "none.morvn").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "No such file or directory (os error 2)");

  // The bytes ff and fe occur nowhere in valid UTF-8.
  put(work / "bad.morvn", "{\"a\":\"\xff\xfe\"}");
  Outcome bad = call("open_project_file", {{"path", (work / "bad.morvn").string()}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "stream did not contain valid UTF-8");

  // The check finds bad bytes wherever they sit between long ASCII runs.
  const std::string ascii(21, 'a');
  // A run of 21 is no multiple of 4, 8 or 16, so the special bytes fall off the boundaries a check
  // working in larger steps would use. The refused rows are a sequence cut off by the end, a lead
  // byte followed by ASCII, an encoded surrogate, an overlong form, and a stray continuation byte
  // after a complete character.
  const std::pair<std::string, bool> texts[] = {
      {ascii + "\xc3\xa5" + ascii, true},
      {"abcdefg\xf0\x9f\x98\x80" + ascii, true},
      {ascii + "\xe2\x82\xac\xc3\xa5", true},
      {ascii + "\xc3", false},
      {"\xc3" + ascii, false},
      {ascii + "\xed\xa0\x80" + ascii, false},
      {ascii + "\xc0\xaf" + ascii, false},
      {ascii + "\xe2\x82\xac\x80" + ascii, false},
  };
  for (const auto& [t, valid] : texts) {
    put(work / "t.morvn", t);
    // Calling the reader directly allows the bytes to be compared without JSON quoting in between.
    auto r = read_text_limited(work / "t.morvn", kProjectSizeLimit, kErrProjectTooLarge);
    EXPECT_EQ(r.ok(), valid) << "case of " << t.size() << " bytes";
    if (r.ok()) {
      EXPECT_EQ(r.value(), t);
    } else {
      EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
    }
  }

  fs::create_directories(work / "dir.morvn");
  Outcome dir = call("open_project_file", {{"path", (work / "dir.morvn").string()}});
  EXPECT_EQ(dir.text, "Is a directory (os error 21)");
}

// Sparse files: the size is real, the disk use is not.
void make_sparse(const fs::path& p, uint64_t size, const std::string& head) {
  // ASSERT macros return from the function they stand in, so this helper has to return void, and a
  // failure here does not by itself stop the calling test.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Growing the file this way leaves a hole that reads as NUL bytes. The size must not be below
  // the length of head, or head would be cut.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST_F(ProjectFiles, SizeLimits) {
  fs::path over = work / "over.morvn";
  // One byte over the limit is refused and, further down, exactly the limit is read; together the
  // two pin the boundary.
  make_sparse(over, kProjectSizeLimit + 1, "{");
  Outcome o = call("open_project_file", {{"path", over.string()}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "err.projectTooLarge");

  fs::path session = work / "big.sesx";
  make_sparse(session, kSessionSizeLimit + 1, "<");
  Outcome s = call("open_session_file", {{"path", session.string()}});
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.text, "err.sessionTooLarge");

  fs::path small = work / "small.sesx";
  put(small, "<sesx/>");
  Outcome ok = call("open_session_file", {{"path", small.string()}});
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, "\"<sesx/>\"");

  // Exactly the limit is read (NUL bytes are valid text).
  fs::path exact = work / "exact.morvn";
  make_sparse(exact, kProjectSizeLimit, "{\"a\":1}");
  // Read without the command, as JSON needs a six-character escape for every NUL byte and the
  // answer would be several times the size of the file.
  auto text = read_text_limited(exact, kProjectSizeLimit, kErrProjectTooLarge);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value().size(), kProjectSizeLimit);
  EXPECT_EQ(text.value().substr(0, 7), "{\"a\":1}");
}

TEST_F(ProjectFiles, SessionPathsInsideFollowLinks) {
  // show/ holds the session, its own media, a link out to a folder beside it and a link to a
  // file inside; outside/ is where the outward link leads.
  fs::path show = work / "show";
  fs::path out = work / "outside";
  fs::create_directories(show / "media");
  fs::create_directories(out);
  put(show / "media" / "a.wav", "x");
  put(out / "b.wav", "x");
  fs::create_directory_symlink(out, show / "linked");
  // The reverse of the outward link: it lies outside but leads to a file inside, so it counts as
  // inside.
  fs::create_symlink(show / "media" / "a.wav", out / "back.wav");
  fs::create_symlink(out / "b.wav", show / "b-link.wav");
  // The session file is never written, so the answer has to come from its folder alone.
  const std::string session = (show / "S.sesx").string();
  struct Row {
    fs::path path;
    bool inside;
  };
  // What counts is where a path really ends up. A missing file is judged by its folder:
  // show/linked/missing.wav resolves to outside/missing.wav and is refused, while
  // show/media/missing.wav is accepted. The row with two ".." steps climbs out of show and lands
  // in outside. A relative path is answered with false instead of failing the whole call.
  const std::vector<Row> rows = {
      {show / "media" / "a.wav", true},
      {show / "media" / "missing.wav", true},
      {show / "linked" / "b.wav", false},
      {show / "linked" / "missing.wav", false},
      {show / "b-link.wav", false},
      {out / "back.wav", true},
      {out / "b.wav", false},
      {show / "media" / ".." / ".." / "outside" / "b.wav", false},
      {"relative/a.wav", false},
  };
  json::Value paths = json::Value::array();
  std::string want = "[";
  for (const Row& r : rows) {
    paths.push_back(r.path.string());
    // The answers must come in the order of the paths. The comma is left out only while want still
    // holds nothing but the opening bracket.
    want += std::string(want.size() > 1 ? "," : "") + (r.inside ? "true" : "false");
  }
  want += "]";
  Outcome o = call("session_paths_inside", {{"sessionPath", session}, {"paths", paths}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, want);

  // The session's folder itself may be reached through a link.
  fs::create_directory_symlink(show, work / "show-link");
  // The session is named through the link and the media by its real folder, so comparing the paths
  // as text would wrongly give false for a.wav.
  Outcome via = call("session_paths_inside", {{"sessionPath", (work / "show-link" / "S.sesx").string()},
                                              {"paths", json::Value::array({(show / "media" / "a.wav").string(),
                                                                            (out / "b.wav").string()})}});
  ASSERT_TRUE(via.ok) << via.text;
  EXPECT_EQ(via.text, "[true,false]");

  // With no paths to judge, only the session's own extension can cause the refusal.
  EXPECT_FALSE(call("session_paths_inside", {{"sessionPath", (show / "S.txt").string()},
                                             {"paths", json::Value::array()}}).ok);
}

TEST_F(ProjectFiles, SaveTextFile) {
  fs::path p = work / "subs.srt";
  // The old text is longer than the new one, so a write that did not shorten the file would leave
  // a tail.
  put(p, std::string(5000, 'o'));
  Outcome o =
      call("save_text_file", {{"path", p.string()}, {"contents", "1\n00:00 --> 00:01\nHej\n"}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(slurp(p), "1\n00:00 --> 00:01\nHej\n");
  // Missing folders on the way are not created; the call fails with the system's text.
  Outcome missing =
      call("save_text_file", {{"path", (work / "no/such/x.vtt").string()}, {"contents", ""}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "No such file or directory (os error 2)");
}

TEST_F(ProjectFiles, AppMediaDirAnswersThePathWithoutCreatingIt) {
  Outcome o = call("app_media_dir");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, json::quote((data / "sources").string()));
  EXPECT_FALSE(present(data / "sources"));
}

// ---- The atomic write and its fallbacks ----

struct WriteCase {
  // Also names the folder the case runs in, so labels have to differ.
  const char* label;
  bool target_exists;
  // A function and not a ready list, because the paths are known only once the loop has made the
  // case's folder. Lambdas without captures convert to this pointer type.
  std::vector<FaultyOps::Fault> (*faults)(const fs::path& target, const fs::path& tmp,
                                          const fs::path& backup);
  const char* answer;                 // nullptr: saved
  // nullptr where the target may be left damaged, in which case its text is not checked.
  const char* target_after;           // "old" or "new"
  std::optional<std::string> backup;  // text of the backup afterwards, nullopt: none
};

using F = FaultyOps::Fault;
using Op = FaultyOps::Op;

// The rows follow three routes. Normally the text goes to a temporary file that is renamed over
// the target. If the rename fails, the target is backed up and then overwritten by a copy. If the
// folder refuses the temporary file, the target is backed up and written in place. A failed
// overwrite is undone from the backup, and err.projectSaveInterrupted is the answer when that
// fails too.
TEST_F(ProjectFiles, AtomicWriteUnderInjectedFailures) {
  const WriteCase cases[] = {
      {"normal route", true, [](auto&, auto&, auto&) { return std::vector<F>{}; }, nullptr, "new",
       std::nullopt},
      {"folder refuses temp file: in place with backup", true,
       [](auto&, auto& tmp, auto&) {
         return std::vector<F>{{Op::Write, tmp, EACCES}};
       },
       nullptr, "new", "old"},
      {"EPERM counts as refused too", true,
       [](auto&, auto& tmp, auto&) {
         return std::vector<F>{{Op::Write, tmp, EPERM}};
       },
       nullptr, "new", "old"},
      {"refused temp file, brand-new target: in place, no backup", false,
       [](auto&, auto& tmp, auto&) {
         // With no earlier text there is nothing to back up, and the write goes ahead without one.
         return std::vector<F>{{Op::Write, tmp, EACCES}};
       },
       nullptr, "new", std::nullopt},
      {"disk full while writing the temp file", true,
       [](auto&, auto& tmp, auto&) {
         // Only EACCES and EPERM lead to the in-place route. A full disk ends the save with the
         // target untouched, and the half-written temporary file still has to be removed.
         return std::vector<F>{{Op::Write, tmp, ENOSPC, true}};
       },
       "err.diskFull", "old", std::nullopt},
      {"I/O error while writing the temp file", true,
       [](auto&, auto& tmp, auto&) {
         return std::vector<F>{{Op::Write, tmp, EIO, true}};
       },
       "err.projectNotSaved", "old", std::nullopt},
      {"read-only volume", true,
       [](auto&, auto& tmp, auto&) {
         // A read-only volume does not count as a refusing folder: no in-place write is tried and
         // no backup is taken.
         return std::vector<F>{{Op::Write, tmp, EROFS}};
       },
       "err.projectNotSaved", "old", std::nullopt},
      {"rename fails, copy succeeds", true,
       [](auto& t, auto&, auto&) {
         // There is no fault on the copy, so the save succeeds. The backup is kept even then and
         // holds the old text.
         return std::vector<F>{{Op::Rename, t, EXDEV}};
       },
       nullptr, "new", "old"},
      {"rename and copy fail, backup put back", true,
       [](auto& t, auto&, auto&) {
         // The copy fails once and leaves the stub in the target; the second copy puts the backup
         // back. The answer is err.diskFull because of the rename's ENOSPC, although the copy
         // failed with EIO.
         return std::vector<F>{{Op::Rename, t, ENOSPC}, {Op::Copy, t, EIO, true, 1}};
       },
       "err.diskFull", "old", "old"},
      {"rename, copy and restore fail", true,
       [](auto& t, auto&, auto&) {
         // Without a count the copy fault also hits the restore, so the target keeps the stub and
         // the backup is the one whole copy of the old text.
         return std::vector<F>{{Op::Rename, t, EXDEV}, {Op::Copy, t, EIO, true}};
       },
       "err.projectSaveInterrupted", nullptr, "old"},
      {"copy fails before touching the target", true,
       [](auto& t, auto&, auto&) {
         // This fault would stop a restore as well, yet the answer is not
         // err.projectSaveInterrupted: the copy reported the target as untouched, so it still
         // holds the old text.
         return std::vector<F>{{Op::Rename, t, ENOSPC}, {Op::Copy, t, EACCES, false}};
       },
       "err.diskFull", "old", "old"},
      {"rename fails and the backup cannot be taken", true,
       [](auto& t, auto&, auto& b) {
         // The backup is itself copied to a .tmp name first, so that is the destination to fail.
         // Without a finished backup the target must not be overwritten.
         fs::path partial = b;
         partial += ".tmp";
         return std::vector<F>{{Op::Rename, t, EIO}, {Op::Copy, partial, ENOSPC, true}};
       },
       "err.diskFull", "old", std::nullopt},
      {"in place: write fails, backup put back", true,
       [](auto& t, auto& tmp, auto&) {
         // The half-written target is repaired by a copy from the backup, and no fault here covers
         // that copy.
         return std::vector<F>{{Op::Write, tmp, EACCES}, {Op::Write, t, ENOSPC, true}};
       },
       "err.diskFull", "old", "old"},
      {"in place: write and restore fail", true,
       [](auto& t, auto& tmp, auto&) {
         // Writing in place is a Write and restoring is a Copy, so it takes a fault of each kind
         // on the target to defeat both.
         return std::vector<F>{
             {Op::Write, tmp, EACCES}, {Op::Write, t, EIO, true}, {Op::Copy, t, EIO, true}};
       },
       "err.projectSaveInterrupted", nullptr, "old"},
      {"in place: backup cannot be taken", true,
       [](auto&, auto& tmp, auto& b) {
         fs::path partial = b;
         partial += ".tmp";
         return std::vector<F>{{Op::Write, tmp, EACCES}, {Op::Copy, partial, ENOSPC, true}};
       },
       "err.diskFull", "old", std::nullopt},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path dir = work / c.label;
    // Creates the parents too, which is needed because the label "I/O error while writing the temp
    // file" contains a slash and becomes two levels.
    fs::create_directories(dir);
    fs::path target = dir / "Interview: part 2.morv";
    fs::path tmp = target;
    tmp += ".tmp";
    fs::path backup = backup_file_name(recovery, target);
    // Emptied for each case so that the search for partial backups at the end sees only what this
    // save left.
    fs::remove_all(recovery);
    if (c.target_exists) put(target, "{\"v\":\"old\"}");

    // A new object for each case, since matching counts the faults down.
    auto ops = std::make_shared<FaultyOps>();
    ops->faults = c.faults(target, tmp, backup);
    Outcome o;
    {
      ScopedFileOps scoped(ops);
      o = save(target, "{\"v\":\"new\"}");
    }
    if (c.answer) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.text, c.answer);
    } else {
      EXPECT_TRUE(o.ok) << o.text;
    }
    if (c.target_after) {
      EXPECT_EQ(slurp(target), "{\"v\":\"" + std::string(c.target_after) + "\"}");
    }
    if (c.backup) {
      EXPECT_EQ(slurp(backup), "{\"v\":\"" + *c.backup + "\"}");
    } else {
      EXPECT_FALSE(present(backup));
    }
    EXPECT_FALSE(present(tmp)) << "the temporary file is always removed";
    // The folder exists only if a backup was attempted. A failed attempt may leave the folder
    // behind, but no partial file in it.
    if (present(recovery)) {
      for (const auto& e : fs::directory_iterator(recovery))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
  }
}

TEST_F(ProjectFiles, BackupNamesKeepStemAndTellPathsApart) {
  fs::path a = backup_file_name(recovery, "/Users/x/Interview: part 2.morv");
  EXPECT_EQ(a.parent_path(), recovery);
  std::string name = a.filename().string();
  EXPECT_EQ(name.rfind("last-save-Interview_ part 2-", 0), 0u) << name;
  // After the stem come eight characters that tell paths apart and the six of .morvn, here 28 + 8
  // + 6 = 42. The colon has become an underscore, and the extension is .morvn even for a .morv
  // project.
  EXPECT_EQ(name.size(), std::string("last-save-Interview_ part 2-").size() + 8 + 6) << name;
  EXPECT_EQ(name.substr(name.size() - 6), ".morvn");
  // The same name in another folder gets another backup; the same path always the same one.
  EXPECT_NE(backup_file_name(recovery, "/Users/y/Interview: part 2.morv"), a);
  EXPECT_EQ(backup_file_name(recovery, "/Users/x/Interview: part 2.morv"), a);
  // Only the last extension is dropped, so a.b.morv keeps the stem a.b.
  EXPECT_EQ(backup_file_name(recovery, "/p/a.b.morv").filename().string().substr(0, 14),
            "last-save-a.b-");
  // A stem that is not valid UTF-8 is replaced by the word project.
  EXPECT_EQ(backup_file_name(recovery, "/p/\xff.morv").filename().string().substr(0, 18),
            "last-save-project-");
}

class Reveal : public ProjectFiles {
 protected:
  void SetUp() override {
    ProjectFiles::SetUp();
    // No session bus: the reveal falls back to opening the folder.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Runs main-thread posts until the shell was asked to open something.
  std::vector<std::string> opened() {
    // At most 500 rounds of 10 ms, about five seconds. After that the list comes back empty and
    // the comparison fails instead of hanging. The list is not cleared here, so a second call in
    // the same test would return at once with the earlier entries.
    for (int i = 0; i < 500 && tc.shell->opened.empty(); ++i) {
      tc.shell->drain_main();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tc.shell->opened;
  }
};

TEST_F(Reveal, ShowInFolderOpensTheParentWithoutAFileManager) {
  // The space in the name shows that the folder's address is percent-encoded.
  fs::path dir = work / "My Show";
  fs::create_directories(dir);
  put(dir / "a b.morvn", "{}");
  Outcome o = call("show_in_folder", {{"path", (dir / "a b.morvn").string()}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  EXPECT_EQ(opened(), std::vector<std::string>{"file://" + work.string() + "/My%20Show"});

  // The folder is there but the file is not, and that is refused instead of opening the folder
  // anyway.
  Outcome missing = call("show_in_folder", {{"path", (dir / "gone.morvn").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "file does not exist");
}

TEST_F(Reveal, SaveBackupIsFoundForItsProjectOnly) {
  fs::path target = work / "Show.morvn";
  Outcome none = call("reveal_save_backup", {{"path", target.string()}});
  EXPECT_EQ(none.text, "file does not exist");

  put(target, "{\"v\":1}");
  auto ops = std::make_shared<FaultyOps>();
  fs::path tmp = target;
  tmp += ".tmp";
  // Refusing the temporary file sends the save down the in-place route, which takes a backup; a
  // normal save would leave none to find.
  ops->faults = {{FaultyOps::Op::Write, tmp, EACCES}};
  {
    ScopedFileOps scoped(ops);
    ASSERT_TRUE(save(target, "{\"v\":2}").ok);
  }
  Outcome found = call("reveal_save_backup", {{"path", target.string()}});
  ASSERT_TRUE(found.ok) << found.text;
  // What gets opened is the folder that holds the backup, not the project's own folder.
  EXPECT_EQ(opened(), std::vector<std::string>{file_uri(recovery.string())});

  // A project of the same name elsewhere has no backup.
  fs::create_directories(work / "other");
  // The backup's name depends on the whole path, so sharing the file name Show.morvn is not enough
  // to find it.
  Outcome other = call("reveal_save_backup", {{"path", (work / "other/Show.morvn").string()}});
  EXPECT_EQ(other.text, "file does not exist");
}

}  // namespace
}  // namespace morvane::project
