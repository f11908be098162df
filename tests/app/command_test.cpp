#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/json_duplicates.hpp"
#include "app/jobs.hpp"
#include "app/json_write.hpp"
#include "app/panic.hpp"
#include "support/fake_shell.hpp"

namespace morvane {
namespace {

using testing::invoke;
using testing::TestContext;

// A table with the app commands and a few stand-ins whose argument kinds mirror real ones.
CommandTable make_table() {
  CommandTable t;
  register_app_commands(t);
  // MV_TRY leaves the handler with the argument's error, so the text for a missing or mistyped
  // `sec` comes from Args. A whole number still prints as a float: 2 answers 2.0.
  t.add({"seek", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(double sec, c.args.number("sec"));
           return json::f64_text(sec);
         }});
  // An optional argument given as null counts as absent: sec 1.5 with a null grainSec answers
  // 1.5/none.
  t.add({"scrub", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(double sec, c.args.number("sec"));
           MV_TRY(auto grain, c.args.opt_number("grainSec"));
           return json::f64_text(sec) + (grain ? "/" + json::f64_text(*grain) : "/none");
         }});
  // An unsigned argument fails in two ways with different texts: -1 is an invalid value, 2.5 an
  // invalid type.
  t.add({"track_meters", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(uint64_t n, c.args.integer("n"));
           return std::to_string(n);
         }});
  t.add({"locate_sources_in_dir", Mode::Task, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string dir, c.args.text("dir"));
           MV_TRY(auto names, c.args.texts("names"));
           return std::to_string(names.size());
         }});
  // The prefix given as the last argument does not appear on argument errors: a bad channel
  // answers with its own message alone. The quotes added by hand make the result a JSON string, so
  // channel 7 without a job answers "7:none", quotes included.
  t.add({"import_audio", Mode::Job, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(Channel ch, c.args.channel("channel", c.ctx.shell));
           MV_TRY(auto id, c.args.opt_text("jobId"));
           return "\"" + std::to_string(ch.id) + (id ? ":" + *id : ":none") + "\"";
         }, "import task failed: "});
  // A null tree is a value and comes back as null; only a missing key is an error.
  t.add({"set_tree", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(json::Value tree, c.args.take("tree"));
           return tree.dump();
         }});
  // A panic inside a job has to end as an ordinary failed answer: the prefix, then "panicked: "
  // and the panic's text.
  t.add({"explode", Mode::Job, [](Call&) -> Result<std::string> { panic("boom"); },
         "stems task failed: "});
  return t;
}

// One call and its expected outcome. `handled` is false only when no command has that name; a
// known command with bad arguments is handled but not ok. `text` is the JSON result on success and
// the bare error message otherwise.
struct Case {
  const char* name;
  const char* args;
  bool handled;
  bool ok;
  const char* text;
};

TEST(Dispatcher, AnswersEveryCaseWithItsExactText) {
  TestContext tc;
  tc.states->manage(std::make_shared<AppState>());
  CommandTable table = make_table();
  // Names match exactly, so case and a trailing blank count; "seek " leaves two spaces in its
  // message. The channel id 99999999999 has the right form but is above 4294967295, the largest
  // 32-bit value, and gets the same error as a malformed one.
  const Case cases[] = {
      {"SEEK", "{}", false, false, "Command SEEK not found"},
      {"Seek", "{}", false, false, "Command Seek not found"},
      {"seek ", "{}", false, false, "Command seek  not found"},
      {"app_version", R"({"x":1,"y":[2]})", true, true, "\"1.3.5\""},
      {"seek", "{}", true, false,
       "invalid args `sec` for command `seek`: command seek missing required key sec"},
      {"seek", R"({"sec":"1"})", true, false,
       "invalid args `sec` for command `seek`: invalid type: string \"1\", expected f64"},
      {"seek", R"({"sec":2})", true, true, "2.0"},
      {"scrub", R"({"sec":1.5,"grainSec":null})", true, true, "1.5/none"},
      {"track_meters", R"({"n":-1})", true, false,
       "invalid args `n` for command `track_meters`: invalid value: integer `-1`, expected "
       "usize"},
      {"track_meters", R"({"n":2.5})", true, false,
       "invalid args `n` for command `track_meters`: invalid type: floating point `2.5`, "
       "expected usize"},
      {"track_meters", R"({"n":64})", true, true, "64"},
      // Tasks and jobs with bad arguments are handled and answer the error later.
      {"locate_sources_in_dir", R"({"dir":"/x"})", true, false,
       "invalid args `names` for command `locate_sources_in_dir`: command "
       "locate_sources_in_dir missing required key names"},
      {"import_audio", R"({"path":"/a.wav","channel":"abc"})", true, false,
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"import_audio", R"({"path":"/a.wav","channel":"__CHANNEL__:99999999999"})", true, false,
       "invalid channel value `__CHANNEL__:99999999999`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {"import_audio", R"({"path":"/a.wav","channel":"__CHANNEL__:7","jobId":null})", true, true,
       "\"7:none\""},
      {"import_audio", R"({"path":"/a.wav","channel":"__CHANNEL__:7","jobId":"j1"})", true, true,
       "\"7:j1\""},
      {"explode", "{}", true, false, "stems task failed: panicked: boom"},
      {"set_tree", R"({"tree":{"a":[1,null]}})", true, true, R"({"a":[1,null]})"},
      {"set_tree", R"({"tree":null})", true, true, "null"},
      {"set_tree", "{}", true, false,
       "invalid args `tree` for command `set_tree`: command set_tree missing required key tree"},
  };
  for (const Case& c : cases) {
    // Names the case in the output of whichever of the three checks below fails, since they all
    // share the same lines.
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto out = invoke(table, tc.ctx(), c.name, json::Value::parse(c.args));
    EXPECT_EQ(out.handled, c.handled);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.text, c.text);
  }
}

// Taking an argument moves it out of arguments the command owns and copies it out of
// read-only ones, which stay as they were.
TEST(Dispatcher, TakenArgumentsLeaveOwnedArgumentsAndCopyReadOnlyOnes) {
  json::Value owned = json::Value::parse(R"({"tree":[1,2,3]})");
  Args mine("cmd", owned);
  auto moved = mine.take("tree");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->dump(), "[1,2,3]");
  EXPECT_TRUE(owned["tree"].is_null());

  // The const is what selects copying: this value otherwise matches the one above, whose tree was
  // moved out.
  const json::Value shared = json::Value::parse(R"({"tree":[1,2,3]})");
  Args theirs("cmd", shared);
  auto copied = theirs.take("tree");
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied->dump(), "[1,2,3]");
  EXPECT_EQ(shared.dump(), R"({"tree":[1,2,3]})");
}

TEST(Dispatcher, MissingStateIsReportedByField) {
  TestContext tc;  // no AppState registered
  CommandTable table = make_table();
  // The jobId is present and well formed, so the state lookup is what fails. The command itself
  // exists, hence handled but not ok.
  auto out = invoke(table, tc.ctx(), "cancel_job", json::Value::parse(R"({"jobId":"a"})"));
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text,
            "state not managed for field `state` on command `cancel_job`. You must call "
            "`.manage()` before using this command");
}

TEST(Dispatcher, EveryInvocationIsAnsweredExactlyOnce) {
  TestContext tc;
  tc.states->manage(std::make_shared<AppState>());
  CommandTable table = make_table();
  std::vector<std::shared_ptr<testing::Answer>> answers;
  for (int i = 0; i < 50; ++i) {
    auto a = std::make_shared<testing::Answer>();
    answers.push_back(a);
    // Cycles through a job, a task and a main-thread command, so the three modes are in flight
    // together: 17, 17 and 16 calls.
    const char* name = i % 3 == 0 ? "import_audio" : (i % 3 == 1 ? "locate_sources_in_dir" : "seek");
    json::Value args = i % 3 == 0   ? json::Value::parse(R"({"path":"/a","channel":"__CHANNEL__:1"})")
                       : i % 3 == 1 ? json::Value::parse(R"({"dir":"/","names":[]})")
                                    : json::Value::parse(R"({"sec":1})");
    // The return value only says that the command was found; the result arrives through the
    // Answer, which the vector keeps alive until it is counted.
    ASSERT_TRUE(invoke_handler(table, Invocation{name, args, a}, tc.ctx()));
  }
  for (auto& a : answers) {
    ASSERT_TRUE(a->wait().has_value());
  }
  // Counted only after every answer has arrived, which leaves the earlier calls time to show a
  // second one.
  for (auto& a : answers) EXPECT_EQ(a->count(), 1);
}

}  // namespace
TEST(Dispatcher, RequestRecordsAndPluginSpecsRefuseAMemberGivenTwice) {
  struct Case {
    const char* message;
    // The refusal text, or nullopt when the repeated key is let through.
    std::optional<std::string> answer;
  };
  // Refusal depends on the command, the argument's name and the depth. Repeats count directly
  // inside `req`, inside `spec`, or inside a unit object under project.tracks[].audioUnits[];
  // deeper ones, such as within `parameters`, pass. In the detect_silence case `x` repeats first,
  // yet the answer names `a`, because `x` sits one level too deep.
  const Case cases[] = {
      {R"({"cmd":"stretch_clip","args":{"req":{"off":1,"dur":2,"off":3}}})",
       "invalid args `req` for command `stretch_clip`: duplicate field `off`"},
      {R"({"cmd":"detect_silence","args":{"req":{"a":1,"b":{"x":1,"x":2},"a":2}}})",
       "invalid args `req` for command `detect_silence`: duplicate field `a`"},
      {R"({"cmd":"audio_unit_parameters","args":{"spec":{"componentType":"aufx","componentType":"aumu","componentSubType":"x","manufacturer":"y"}}})",
       "invalid args `spec` for command `audio_unit_parameters`: duplicate field `componentType`"},
      {R"({"cmd":"set_edit_graph","args":{"project":{"tracks":[{"audioUnits":[]},{"audioUnits":[["aufx","a","b"],{"componentType":"aufx","manufacturer":"m","manufacturer":"n","componentSubType":"s"}]}]}}})",
       "invalid args `project` for command `set_edit_graph`: duplicate field `manufacturer`"},
      // Elsewhere the last value still counts, as it always did.
      {R"({"cmd":"stretch_clip","args":{"req":{"off":1,"nested":{"k":1,"k":2}}}})", std::nullopt},
      {R"({"cmd":"seek","args":{"sec":1,"sec":2}})", std::nullopt},
      {R"({"cmd":"seek","cmd":"seek","args":{}})", std::nullopt},
      {R"({"cmd":"set_edit_graph","args":{"project":{"tracks":[{"vol":1,"vol":2}]}}})", std::nullopt},
      {R"({"cmd":"set_edit_graph","args":{"project":{"tracks":[{"audioUnits":[{"componentType":"a","parameters":{"0":1,"0":2}}]}]}}})",
       std::nullopt},
      {R"({"cmd":"audio_unit_parameters","args":{"spec":{"parameters":{"gain":1,"gain":2}}}})", std::nullopt},
      {R"({"cmd":"set_edit_graph","args":{"spec":{"a":1,"a":2}}})", std::nullopt},
      {R"({"cmd":"audio_unit_parameters","args":{"project":{"tracks":[{"audioUnits":[{"a":1,"a":2}]}]}}})",
       std::nullopt},
      {R"({"cmd":"stretch_clip","args":{"reqs":{"off":1,"off":2}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<json::DuplicateKey> found;
    auto msg = json::parse_noting_duplicates(c.message, found);
    // A repeated key is no parse error; it is only noted in `found`, and the decision is left to
    // refused_duplicate.
    ASSERT_TRUE(msg.ok()) << c.message;
    EXPECT_EQ(refused_duplicate((*msg)["cmd"].get<std::string>(), found), c.answer) << c.message;
  }
}

}  // namespace morvane
