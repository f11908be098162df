// The chapter side file and the report files.
#include <unistd.h>

#include "app/language.hpp"
#include "fixtures.hpp"

using namespace morvane;
using namespace morvane::exporter;
using namespace morvane::exporter::test;

// Checks chapter text from single time stamps up to a whole export command. chapter_time formats
// one time, chapter_text filters and orders a list, and write_chapters puts that text in a side
// file or hands it back when it can't. The report tests feed one filled-in ExportResult to the
// text and JSON writers, where the order matters: the text report goes first so that the JSON can
// name it. The interface language is shared state, so tests that change it restore it through
// LanguageScope.
TEST(Chapters, TimeStampsTruncateMillisecondsAndGrowPastAHundredHours) {
  struct Case {
    double t;
    const char* text;
  };
  // 3725.042 s is 1 h, 2 min and 5.042 s; 362439.999 s is 100 h, 40 min and 39.999 s, so the hours
  // simply take a third digit. 1.5 ms is cut to 1 ms rather than rounded to 2, and a negative time
  // becomes zero.
  for (Case c : {Case{0.0, "00:00:00.000"}, Case{90.5, "00:01:30.500"},
                 Case{3725.042, "01:02:05.042"}, Case{362439.999, "100:40:39.999"},
                 Case{0.0015, "00:00:00.001"}, Case{-2.0, "00:00:00.000"}})
    EXPECT_EQ(chapter_time(c.t), c.text) << c.t;
}

TEST(Chapters, KeepsTheRangeSortsStablyAndKeepsEachOnOneLine) {
  const std::vector<ChapterDef> chapters = {
      {120.1, "after"}, {60.0, "start"}, {90.0, "b"}, {59.9, "before"},
      {90.0, "a"},      {120.0, "end"},  {100.0, ""}, {110.0, "two\nlines\r"}};
  uint64_t kept = 0;
  // Both ends of the range count: 60.0 and 120.0 stay, 59.9 and 120.1 go. Times are relative to
  // the range start, so 90.0 prints as 30 s. The two chapters at 90.0 keep their list order, b
  // before a. An empty name still gets its line, and the line feed and carriage return each become
  // a space, which keeps one chapter per line.
  EXPECT_EQ(chapter_text(chapters, 60.0, 120.0, &kept),
            "00:00:00.000 start\n"
            "00:00:30.000 b\n"
            "00:00:30.000 a\n"
            "00:00:40.000 \n"
            "00:00:50.000 two lines \n"
            "00:01:00.000 end\n");
  EXPECT_EQ(kept, 6u);
}

TEST(Chapters, WrittenBesideTheExportOrReturnedAsText) {
  TempDir dir;
  const std::string path = dir / "show.m4a";
  const std::vector<ChapterDef> chapters = {{1.0, "Intro"}, {5.0, "Talk"}};
  ChaptersOutcome ok = write_chapters(chapters, 0.0, 10.0, path);
  EXPECT_EQ(ok.kept, 2u);
  EXPECT_TRUE(ok.written);
  // The text is filled in when the file could not be written; here it stays empty.
  EXPECT_FALSE(ok.text);
  EXPECT_EQ(read_bytes(path + ".chapters.txt"), "00:00:01.000 Intro\n00:00:05.000 Talk\n");

  // None in range: no file, and an older one stays as it was.
  ChaptersOutcome none = write_chapters(chapters, 20.0, 30.0, path);
  EXPECT_EQ(none.kept, 0u);
  EXPECT_FALSE(none.written);
  EXPECT_FALSE(none.text);
  EXPECT_EQ(read_bytes(path + ".chapters.txt"), "00:00:01.000 Intro\n00:00:05.000 Talk\n");

  // Something in the way of the file: not written, the text comes back.
  fs::create_directory(dir / "blocked.wav.chapters.txt");
  // A folder already has the side file's name, so the write fails even for root.
  ChaptersOutcome blocked = write_chapters(chapters, 0.0, 10.0, dir / "blocked.wav");
  EXPECT_FALSE(blocked.written);
  EXPECT_EQ(blocked.text.value_or(""), "00:00:01.000 Intro\n00:00:05.000 Talk\n");
}

TEST(ChaptersDeathTest, AReadOnlyFolderGivesTheTextBack) {
  // Permissions do not stop root: the check runs in a child process as "nobody".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program anew for the child and runs this test again up to
  // the death statement, so the child works in a temporary folder of its own.
  TempDir dir;
  // mkdtemp gives access to the owner alone. Others need read and execute here so that the child
  // can reach the folder and fail on writing, not on entering it.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string path = dir / "ro.wav";
  // The group is changed before the user, because after setuid the process may no longer change
  // its group. The child reports through its exit code: 3 when it could not change identity, 1 for
  // a wrong outcome, 0 for the expected one.
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        ChaptersOutcome o = write_chapters({{ChapterDef{2.5, "One"}}}, 0.0, 10.0, path);
        const bool as_expected = !o.written && o.kept == 1 && o.text == "00:00:02.500 One\n" &&
                                 !fs::exists(path + ".chapters.txt");
        std::_Exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "chapters sidecar not written: Permission denied");
}

namespace {

// The target, bit depth and chapter text are left unset, so the reports show how they print a
// missing value.
ExportResult sample_result(const std::string& path) {
  ExportResult r;
  r.path = path;
  r.format = "M4A";
  r.sample_rate = 48000;
  r.bitrate = 192;
  r.duration_sec = 754.126;
  r.measured_lufs = -21.4567;
  r.estimated_output_lufs = -16.0;
  r.true_peak_dbtp = -1.3333;
  r.applied_gain_db = 5.4567;
  r.limiter = true;
  r.chapters = 3;
  r.chapters_written = true;
  return r;
}

struct LanguageScope {
  // The old language is read in the initializer, before the body replaces it.
  explicit LanguageScope(AppLanguage l) : saved(app_language()) { set_app_language(l); }
  ~LanguageScope() { set_app_language(saved); }
  AppLanguage saved;
};

}  // namespace

TEST(Report, TextFollowsTheInterfaceLanguage) {
  ExportResult r = sample_result("/music/Ep 1.m4a");
  {
    LanguageScope sv(AppLanguage::Swedish);
    // The text rounds to two decimals: 754.126 becomes 754.13 and 5.4567 becomes 5.46.
    EXPECT_EQ(report_text(r, true),
              "Morvane \u00b7 Exportrapport\n\n"
              "Fil: /music/Ep 1.m4a\n"
              "Format: M4A\n"
              "L\u00e4ngd: 754.13 s\n"
              "Samplingsfrekvens: 48000 Hz\n"
              "M\u00e5l: inget\n"
              "Ber\u00e4knad loudness: -16.00 LUFS\n"
              "True peak: -1.33 dBTP\n"
              "Tillagd f\u00f6rst\u00e4rkning: 5.46 dB\n"
              "Limiter: p\u00e5\n"
              "Kapitel: 3\n");
  }
  LanguageScope en(AppLanguage::English);
  r.target_lufs = -16.0f;
  r.estimated_output_lufs.reset();
  r.true_peak_dbtp.reset();
  // The limiter line follows the second argument: r.limiter is still true here, yet the text says
  // off.
  const std::string text = report_text(r, false);
  EXPECT_NE(text.find("Morvane \u00b7 Export report\n\nFile: /music/Ep 1.m4a\n"),
            std::string::npos);
  EXPECT_NE(text.find("Target: -16.0 LUFS\nEstimated loudness: unknown\nTrue peak: unknown\n"),
            std::string::npos);
  EXPECT_NE(text.find("Limiter: off\nChapters: 3\n"), std::string::npos);
  r.target_lufs.reset();
  EXPECT_NE(report_text(r, false).find("Target: none\n"), std::string::npos);
}

TEST(Report, JsonHasOneKeyPerLineAndNoOwnPath) {
  TempDir dir;
  ExportResult r = sample_result(dir / "ep.m4a");
  r.report_text_path = write_report_text(r, true);
  ASSERT_TRUE(r.report_text_path);
  // The JSON is written before its own path is stored in r, so the file holds null for
  // reportJsonPath but already names the text report.
  r.report_json_path = write_report_json(r);
  ASSERT_EQ(r.report_json_path.value_or(""), dir / "ep.m4a.report.json");
  const std::string json = read_bytes(*r.report_json_path);
  // Unlike the text report, the JSON keeps the figures unrounded, and unset values are written as
  // null.
  EXPECT_EQ(json,
            "{\n"
            "  \"path\": \"" +
                dir / "ep.m4a" +
                "\",\n"
                "  \"format\": \"M4A\",\n"
                "  \"sampleRate\": 48000,\n"
                "  \"bitDepth\": null,\n"
                "  \"bitrate\": 192,\n"
                "  \"durationSec\": 754.126,\n"
                "  \"targetLufs\": null,\n"
                "  \"measuredLufs\": -21.4567,\n"
                "  \"estimatedOutputLufs\": -16.0,\n"
                "  \"truePeakDbtp\": -1.3333,\n"
                "  \"appliedGainDb\": 5.4567,\n"
                "  \"limiter\": true,\n"
                "  \"chapters\": 3,\n"
                "  \"chaptersWritten\": true,\n"
                "  \"chaptersText\": null,\n"
                "  \"reportTextPath\": \"" +
                dir / "ep.m4a.report.txt" +
                "\",\n"
                "  \"reportJsonPath\": null,\n"
                "  \"samplePeakDbfs\": null,\n"
                "  \"clippedSamples\": 0\n"
                "}");
  // Not writable: no path, nothing fails.
  ExportResult lost = sample_result(dir / "missing/x.m4a");
  // The parent folder doesn't exist; both writers answer with an empty optional.
  EXPECT_FALSE(write_report_text(lost, false));
  EXPECT_FALSE(write_report_json(lost));
}

TEST(ExportCommand, WritesChaptersAndBothReportFilesBesideTheAudio) {
  Env env;
  TempDir dir;
  env.publish(graph_of(sine(440.0, -12.0, 3.0)));
  const std::string path = dir / "ep.wav";
  json::Value req = {{"format", "wav"},
                     {"sampleRate", kRate},
                     {"path", path},
                     {"targetLufs", -16},
                     {"limiter", true},
                     {"writeReport", true},
                     {"rangeStart", 0.5},
                     {"rangeEnd", 2.5},
                     {"chapters",
                      {{{"t", 2.0}, {"name", "Two"}},
                       {{"t", 0.2}, {"name", "Out"}},
                       {{"t", 0.5}, {"name", "Start"}}}}};
  // Of the three chapters the one at 0.2 s lies before the range. The others move back by 0.5 s,
  // so 2.0 becomes 1.5, and come out in time order although the request lists them otherwise.
  auto o = env.call("export_audio", req);
  ASSERT_TRUE(o.ok) << o.text;
  json::Value r = json::Value::parse(o.text);
  EXPECT_EQ(r["chapters"], 2);
  EXPECT_EQ(r["chaptersWritten"], true);
  EXPECT_EQ(r["reportTextPath"], path + ".report.txt");
  EXPECT_EQ(r["reportJsonPath"], path + ".report.json");
  EXPECT_EQ(read_bytes(path + ".chapters.txt"), "00:00:00.000 Start\n00:00:01.500 Two\n");
  // The reply carries the JSON report's path while the file itself has null there.
  json::Value inside = json::Value::parse(read_bytes(path + ".report.json"));
  EXPECT_EQ(inside["reportTextPath"], path + ".report.txt");
  EXPECT_TRUE(inside["reportJsonPath"].is_null());
  EXPECT_EQ(inside["targetLufs"], -16.0);
  // The full listing also shows that no temporary file stays behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"ep.wav", "ep.wav.chapters.txt",
                                                   "ep.wav.report.json", "ep.wav.report.txt"}));
}
