// The update flow end to end against an update endpoint on 127.0.0.1, with archives signed at
// test time by the minisign tool.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "app/json_read.hpp"
#include "app/language.hpp"
#include "app_update/app_update.hpp"
#include "app_update/updater.hpp"
#include "fixtures.hpp"
#include "support/fake_shell.hpp"

namespace morvane::app_update {
namespace {

namespace fs = std::filesystem;
using testing::Entry;
using testing::LocalHttpServer;
using testing::TempDir;

// One event as the page would receive it. Version, notes and error stay JSON values so that a test
// can tell null from text.
struct Ev {
  std::string status;
  json::Value version, notes, error;
  bool requested = false;
};

// The statuses that end a check for wait_for_end. "unavailable" is not among them, so a test that
// expects it has to wait in its own way.
bool terminal(const std::string& s) { return s == "up_to_date" || s == "ready" || s == "failed"; }

// Each test gets its own folder, signing keys, local server and command table. The install starts
// as 1.3.5 with a "current" link to it. A test first registers what the server answers, then
// starts a check and waits for its end, and at last compares the events, the requests the server
// saw and the files on disk. Events pile up over the whole test, so counts and indices include
// earlier checks.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_language(AppLanguage::English);
    keys = testing::make_keys(dir.path() / "keys");
    root = dir.path() / "install";
    testing::write_file(root / "1.3.5/bin/morvane", "1.3.5");
    // The target is relative to the install folder, so the link also works when that folder is
    // reached by another path.
    fs::create_directory_symlink("1.3.5", root / "current");
    // The endpoint with its placeholders filled in. The route is registered without the query,
    // although requests add one such as "?lang=en".
    release_path = "/api/app/updates/morvane-linux/linux/" + machine_arch() + "/1.3.5";
    // Needs keys and root, which are set above.
    use_endpoint(server.base());
    register_commands(table);
  }
  void TearDown() override { set_app_language(AppLanguage::Unset); }

  void use_endpoint(const std::string& base) {
    // Managing a new UpdateStatus replaces the one before, so besides changing the address this
    // also forgets an update already installed.
    UpdaterConfig c;
    c.endpoint = base + "/api/app/updates/morvane-linux/{{target}}/{{arch}}/{{current_version}}";
    c.public_key = keys.setting();
    c.install_dir = root;
    c.current_version = "1.3.5";
    c.target = "linux";
    c.arch = machine_arch();
    c.bundle_type = "archive";
    tc.states->manage(std::make_shared<UpdateStatus>(c));
  }

  // An archive for 1.4.0 and its release description; `sign_other` signs different bytes.
  // `label` is the version the description offers, `signed_as` the version and platform the
  // signature's trusted comment names.
  void publish(bool sign_other = false, int archive_status = 200, std::string label = "1.4.0",
               std::optional<std::pair<std::string, std::string>> signed_as = std::nullopt) {
    // The file name and its contents stay at 1.4.0 whatever label is offered, so a test can tell
    // the offered version from the bytes that arrive.
    fs::path archive = dir.path() / "morvane-1.4.0.tar.gz";
    testing::write_archive(archive, {{Entry::Dir, "bin/", ""},
                                     {Entry::File, "bin/morvane", "1.4.0"},
                                     {Entry::File, "share/notes.txt", "Fixes"}});
    // Unless told otherwise, the signature names the offered version and this machine, as an
    // honest release would.
    if (!signed_as) signed_as = {{label, "linux-" + machine_arch()}};
    std::string comment = testing::release_comment(signed_as->first, signed_as->second);
    std::string sig;
    if (sign_other) {
      fs::path decoy = dir.path() / "decoy.tar.gz";
      testing::write_archive(decoy, {{Entry::File, "bin/morvane", "something else"}});
      // The same key signs other bytes, so the signature is well formed and from the right key but
      // does not fit the archive being served.
      sig = testing::sign(keys, decoy, false, comment);
    } else {
      sig = testing::sign(keys, archive, false, comment);
    }
    server.route("/files/morvane-1.4.0.tar.gz", {archive_status, testing::read_file(archive), {}});
    // A braced {name, value} pair becomes an object member, so an object with a single member
    // needs the double braces seen under "platforms".
    json::Value rel = {{"version", label},
                       {"notes", "Fixes"},
                       {"pub_date", "2026-12-01T00:00:00Z"},
                       {"platforms",
                        {{"linux-" + machine_arch(),
                          {{"url", server.base() + "/files/morvane-1.4.0.tar.gz"},
                           {"signature", testing::base64(sig)}}}}}};
    server.route(release_path, {200, rel.dump(), {}});
  }

  std::vector<Ev> events() {
    std::vector<Ev> out;
    // Works on a copy, since a check may still be adding events from another thread.
    for (auto& [name, payload] : tc.shell->events_copy()) {
      EXPECT_EQ(name, "app-update");
      json::Value v = json::Value::parse(payload);
      // Each payload carries the same five members; a value that does not apply is null, not left
      // out.
      EXPECT_EQ(v.size(), 5u) << payload;
      out.push_back({v.at("status"), v.at("version"), v.at("notes"), v.at("error"),
                     v.at("requested").get<bool>()});
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> s;
    for (auto& e : events()) s.push_back(e.status);
    return s;
  }
  // Waits until `n` checks have ended.
  void wait_for_end(size_t n) {
    // Gives up after 3000 rounds of 10 ms, about 30 seconds. The ends are counted from the start
    // of the test, so a second check is awaited with 2, not 1.
    for (int i = 0; i < 3000; ++i) {
      size_t ended = 0;
      for (auto& e : events()) ended += terminal(e.status);
      if (ended >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL leaves just this function, and the test that called it carries on.
    FAIL() << "no end of check";
  }
  void check() {
    // The command's answer holds no outcome. That arrives as events, so callers go on to
    // wait_for_end.
    auto r = morvane::testing::invoke(table, tc.ctx(), "check_for_updates");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
  }
  std::vector<std::string> installed_entries() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. After sorting, ".update.lock" comes before the version
    // folders, because a dot sorts before digits.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first and therefore destroyed last, after the server and the context that work with
  // its files.
  TempDir dir;
  LocalHttpServer server;
  testing::Keys keys;
  fs::path root;
  std::string release_path;
  morvane::testing::TestContext tc;
  CommandTable table;
};

TEST_F(UpdateCheck, NothingNewerIsUpToDate) {
  server.route(release_path, {204, "", {}});
  check();
  wait_for_end(1);
  server.route(release_path, {200, R"({"version":"1.3.5","notes":"same"})", {}});
  check();
  wait_for_end(2);

  auto ev = events();
  ASSERT_EQ(statuses(), (std::vector<std::string>{"checking", "up_to_date", "checking",
                                                  "up_to_date"}));
  // Compares raw text to fix the order of the members as well as their values.
  EXPECT_EQ(tc.shell->events_copy()[0].second,
            R"({"status":"checking","version":null,"notes":null,"error":null,"requested":true})");
  // The 204 answer has no body, so this 1.3.5 is the configured running version.
  EXPECT_EQ(tc.shell->events_copy()[1].second,
            R"({"status":"up_to_date","version":"1.3.5","notes":null,"error":null,"requested":true})");
  // No ".update.lock" appears when there is nothing to install.
  EXPECT_EQ(installed_entries(), (std::vector<std::string>{"1.3.5", "current"}));
}

TEST_F(UpdateCheck, AnUpdateIsVerifiedUnpackedAndRemembered) {
  publish();
  check();
  wait_for_end(1);
  auto ev = events();
  ASSERT_EQ(statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(ev[1].version, "1.4.0");
  EXPECT_EQ(ev[1].notes, "Fixes");
  EXPECT_EQ(ev[2].version, "1.4.0");
  EXPECT_EQ(ev[2].notes, "Fixes");
  EXPECT_TRUE(ev[2].error.is_null());
  EXPECT_EQ(testing::read_file(root / "1.4.0/bin/morvane"), "1.4.0");
  EXPECT_EQ(testing::read_file(root / "1.4.0/share/notes.txt"), "Fixes");
  // The link moves to the new version while the old folder stays in place.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.4.0");
  EXPECT_EQ(testing::read_file(root / "1.3.5/bin/morvane"), "1.3.5");
  EXPECT_EQ(installed_entries(),
            (std::vector<std::string>{".update.lock", "1.3.5", "1.4.0", "current"}));
  size_t requests = server.requests().size();
  // One request for the release description and one for the archive.
  EXPECT_EQ(requests, 2u);

  // Later checks, asked for or automatic, only report the installed version.
  check();
  wait_for_end(2);
  // Called directly it runs to its end before returning, so no wait is needed. The false comes
  // back as "requested" in its event.
  run_update_check(tc.ctx(), false);
  ev = events();
  // Three events from the first check plus one from each later check: once an update is installed,
  // "checking" is not announced again.
  ASSERT_EQ(ev.size(), 5u);
  for (size_t i : {3, 4}) {
    EXPECT_EQ(ev[i].status, "ready");
    EXPECT_EQ(ev[i].version, "1.4.0");
    // The version is remembered but the notes are not repeated.
    EXPECT_TRUE(ev[i].notes.is_null());
  }
  EXPECT_TRUE(ev[3].requested);
  EXPECT_FALSE(ev[4].requested);
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(UpdateCheck, ABadSignatureInstallsNothing) {
  publish(/*sign_other=*/true);
  check();
  wait_for_end(1);
  auto ev = events();
  ASSERT_EQ(statuses(), (std::vector<std::string>{"checking", "downloading", "failed"}));
  EXPECT_EQ(ev[2].error, "upd.errVerify");
  // A failure carries a message key and no version, even though the download had already named
  // one.
  EXPECT_TRUE(ev[2].version.is_null());
  // The lock file remains, but no folder for 1.4.0, whole or partial, is left behind.
  EXPECT_EQ(installed_entries(), (std::vector<std::string>{".update.lock", "1.3.5", "current"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.5");
}

// The signature binds the version and machine it was made for: an old signed archive offered
// under a newer label, or one built for another machine, is refused before anything is unpacked.
TEST_F(UpdateCheck, TheSignatureMustNameTheOfferedVersionAndThisMachine) {
  const std::string here = "linux-" + machine_arch();
  // Picks a platform that differs from this machine on either architecture.
  const std::string there = machine_arch() == "aarch64" ? "linux-x86_64" : "linux-aarch64";
  struct Case {
    const char* label;
    const char* signed_version;
    std::string signed_platform;
    bool installs;
  };
  // In every case the signature fits the archive's bytes, and what varies is the version and
  // platform in its trusted comment. Both must match: 1.3.6 signed as 1.3.5 is refused for the
  // version, 1.4.0 signed for the other machine for the platform.
  const Case cases[] = {
      {"9.9.9", "1.0.0", here, false},
      {"1.4.0", "1.4.0", there, false},
      {"1.3.6", "1.3.5", here, false},  // a replay of the running version
      {"1.4.0", "1.4.0", "", false},    // a signature that names no machine
      {"1.4.0", "1.4.0", here, true},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " signed " + c.signed_version + " " + c.signed_platform);
    // Each case starts from a fresh 1.3.5, so nothing written by the case before can affect the
    // result.
    fs::remove_all(root);
    testing::write_file(root / "1.3.5/bin/morvane", "1.3.5");
    fs::create_directory_symlink("1.3.5", root / "current");
    // A remembered update would make a later check answer "ready" without a download, so the
    // status is renewed as well.
    use_endpoint(server.base());
    std::string comment_platform = c.signed_platform;
    publish(false, 200, c.label, {{c.signed_version, comment_platform}});
    check();
    wait_for_end(++n);
    auto all = events();
    // Every case, refused or installed, adds exactly three events: checking, downloading and the
    // end. After case 2 there are 6, and the last three belong to that case.
    ASSERT_EQ(all.size(), 3 * n);
    std::vector<Ev> ev(all.end() - 3, all.end());
    if (c.installs) {
      EXPECT_EQ(ev[2].status, "ready");
      EXPECT_EQ(fs::read_symlink(root / "current"), c.label);
      // The program file reads 1.4.0 because that is what publish packs under any label.
      EXPECT_EQ(testing::read_file(root / "current/bin/morvane"), "1.4.0");
    } else {
      EXPECT_EQ(ev[2].status, "failed");
      EXPECT_EQ(ev[2].error, "upd.errVerify");
      EXPECT_EQ(installed_entries(), (std::vector<std::string>{".update.lock", "1.3.5", "current"}));
      EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.5");
    }
  }
}

// An install folder reached through a link is updated in the real folder; the link stays.
TEST_F(UpdateCheck, AnInstallFolderReachedThroughALinkStillUpdates) {
  fs::path link = dir.path() / "linked-install";
  fs::create_directory_symlink(root, link);
  UpdaterConfig c;
  c.endpoint = server.base() + "/api/app/updates/morvane-linux/{{target}}/{{arch}}/{{current_version}}";
  c.public_key = keys.setting();
  // The one setting that differs from use_endpoint: the updater is told about the link, not the
  // real folder.
  c.install_dir = link;
  c.current_version = "1.3.5";
  c.target = "linux";
  c.arch = machine_arch();
  c.bundle_type = "archive";
  tc.states->manage(std::make_shared<UpdateStatus>(c));
  publish();
  check();
  wait_for_end(1);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.4.0");
  // Read through the link, the new version must be visible there too.
  EXPECT_EQ(testing::read_file(link / "current/bin/morvane"), "1.4.0");
}

TEST_F(UpdateCheck, FailuresAreClassifiedAndNeverBlockTheNextCheck) {
  // A missing archive is neither a network nor a signature failure.
  publish(false, 404);
  check();
  wait_for_end(1);
  auto ev = events();
  ASSERT_EQ(statuses(), (std::vector<std::string>{"checking", "downloading", "failed"}));
  EXPECT_EQ(ev[2].error, "upd.errOther");

  // Nothing listens on this port, so the connection itself fails.
  use_endpoint("http://127.0.0.1:" + std::to_string(LocalHttpServer::closed_port()));
  // Two rounds, because a failed check must clear its running mark or the next would be turned
  // away.
  for (size_t n : {2, 3}) {
    check();
    wait_for_end(n);
  }
  ev = events();
  // Three events from the missing archive and two from each refused connection, which never gets
  // as far as "downloading".
  ASSERT_EQ(ev.size(), 7u);
  for (size_t i : {3, 5}) EXPECT_EQ(ev[i].status, "checking");
  for (size_t i : {4, 6}) {
    EXPECT_EQ(ev[i].status, "failed");
    EXPECT_EQ(ev[i].error, "upd.errNetwork");
  }
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.5");
}

TEST_F(UpdateCheck, OneCheckAtATime) {
  // The 400 ms delay keeps the first check busy while the other two are started.
  server.route(release_path, {204, "", std::chrono::milliseconds(400)});
  check();
  check();
  run_update_check(tc.ctx(), false);  // the automatic check finds one running, too
  wait_for_end(1);
  // Leaves time for a wrongly started second check to show up before the counts are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The calls that were turned away send no events of their own.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "up_to_date"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, RequestCarriesTheLanguage) {
  server.route(release_path, {204, "", {}});
  struct Case {
    AppLanguage page;
    const char* system;
    const char* query;
  };
  // The page's choice wins; until it has chosen, the system's first language decides.
  const Case cases[] = {
      {AppLanguage::English, "sv_SE.UTF-8", "?lang=en"},
      {AppLanguage::Swedish, "en_US.UTF-8", "?lang=sv"},
      {AppLanguage::Unset, "sv_SE.UTF-8", "?lang=sv"},
      {AppLanguage::Unset, "en_GB.UTF-8", "?lang=en"},
  };
  // These outrank LANG and would decide the language in its place.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(var);
  size_t n = 0;
  for (const Case& c : cases) {
    set_app_language(c.page);
    setenv("LANG", c.system, 1);
    check();
    wait_for_end(++n);
    auto req = server.requests();
    ASSERT_EQ(req.size(), n);
    EXPECT_EQ(req.back(), release_path + c.query) << c.system;
  }
  unsetenv("LANG");
}

TEST_F(UpdateCheck, AutomaticChecksRepeatAfterTheInterval) {
  server.route(release_path, {204, "", {}});
  // The loop runs on its own thread with a copy of the context. If an assertion leaves the test
  // early, the jthread still asks it to stop and joins it.
  std::jthread loop([ctx = tc.ctx()](std::stop_token st) {
    auto_update_loop(ctx, {std::chrono::milliseconds(20), std::chrono::milliseconds(50)}, st);
  });
  wait_for_end(3);
  loop.request_stop();
  // Joined before the events are read, so the list can no longer grow.
  loop.join();
  auto ev = events();
  // Three ended checks give two events each; more are allowed, since another check can begin
  // before the stop request arrives.
  ASSERT_GE(ev.size(), 6u);
  for (auto& e : ev) EXPECT_FALSE(e.requested);
  EXPECT_EQ(ev[0].status, "checking");
  EXPECT_EQ(ev[1].status, "up_to_date");
  EXPECT_GE(server.requests().size(), 3u);
}

// A build without an update key has no update channel: asked, it says so without a request;
// the automatic loop never checks. The build's own address is a Linux one.
TEST_F(UpdateCheck, ABuildWithoutAKeySaysWhereItsUpdatesComeFrom) {
  server.route(release_path, {204, "", {}});
  UpdaterConfig c = tc.states->get<UpdateStatus>()->config;
  // Works on a copy of the configuration, which takes effect once a new UpdateStatus is managed
  // with it.
  c.public_key.clear();
  EXPECT_FALSE(has_update_channel(c));
  tc.states->manage(std::make_shared<UpdateStatus>(c));
  check();
  // Polls for up to 5 seconds, because wait_for_end does not count "unavailable" as an end.
  for (int i = 0; i < 500 && events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ev = events();
  // Exactly one event: no "checking" comes before it.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].status, "unavailable");
  EXPECT_TRUE(ev[0].requested);
  EXPECT_TRUE(ev[0].error.is_null());

  std::jthread loop([ctx = tc.ctx()](std::stop_token st) {
    auto_update_loop(ctx, {std::chrono::milliseconds(1), std::chrono::milliseconds(5)}, st);
  });
  // At 1 ms and 5 ms, 100 ms would be enough for several automatic checks if the loop made any.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loop.request_stop();
  loop.join();
  // Still the one event from the command, so the loop stayed silent instead of repeating
  // "unavailable".
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(server.requests().empty());

  const UpdaterConfig built = default_updater_config();
  EXPECT_EQ(built.target, "linux");
  EXPECT_EQ(built.endpoint.find("mac"), std::string::npos) << built.endpoint;
  // Holds whether or not this build was given a key.
  EXPECT_EQ(has_update_channel(built), !built.public_key.empty());
}

TEST(UpdateCommand, NeedsTheUpdateStatus) {
  // No UpdateStatus is managed here. The command answers with an error, while the direct call
  // returns quietly and sends no event.
  morvane::testing::TestContext tc;
  CommandTable table;
  register_commands(table);
  auto r = morvane::testing::invoke(table, tc.ctx(), "check_for_updates");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("state not managed"), std::string::npos);
  run_update_check(tc.ctx(), true);
  EXPECT_TRUE(tc.shell->events_copy().empty());
}

}  // namespace
}  // namespace morvane::app_update
