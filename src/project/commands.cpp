// The project, session, text-file and recovery commands. All are short and answer one JSON value
// or one error text; all but the session's path check run at once on the main thread.
#include "project/commands.hpp"
#include "app/json_write.hpp"
#include "project/files.hpp"
#include "project/recovery.hpp"

namespace morvane::project {
namespace {

// Keeps "nothing there" apart from "there but empty": no value gives the bare word null, an empty
// string gives a pair of quotes.
std::string text_or_null(const std::optional<std::string>& s) {
  return s ? json::quote(*s) : std::string("null");
}

// Already JSON text, so it must not go through json::quote; it is the answer of commands that
// succeed with nothing to report.
const std::string kNull = "null";

}  // namespace

// Each handler reads its arguments by name, calls one function of the project module and turns the
// result into JSON text. The first step that fails ends the handler with its error, so later steps
// do not run. Command and argument names are what callers send, so renaming one here breaks them.
void register_commands(CommandTable& t) {
  t.add({"save_project_file", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(std::string contents, c.args.text("contents"));
           MV_TRY_STATUS(save_project_file(path, contents));
           return kNull;
         }});
  t.add({"open_project_file", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(std::string text, open_project_file(path));
           // The file text travels as one JSON string, even if it is JSON itself: {"a":1} arrives
           // with its quotes escaped, and the caller has to parse it a second time.
           return json::quote(text);
         }});
  t.add({"open_session_file", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(std::string text, open_session_file(path));
           return json::quote(text);
         }});
  // The answer is a bare array of booleans with no paths in it, such as [true,false], so a caller
  // can match them only by position. An empty result gives [].
  t.add({"session_paths_inside", Mode::Task, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string session, c.args.text("sessionPath"));
           MV_TRY(std::vector<std::string> paths, c.args.texts("paths"));
           MV_TRY(std::vector<bool> inside, session_paths_inside(session, paths));
           json::Writer w;
           w.begin_array();
           for (bool b : inside) w.boolean(b);
           w.end_array();
           return w.take();
         }});
  t.add({"save_text_file", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY(std::string contents, c.args.text("contents"));
           MV_TRY_STATUS(save_text_file(path, contents));
           return kNull;
         }});
  t.add({"show_in_folder", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           // The shell comes from the call's context, so these handlers capture nothing and keep
           // no state between calls.
           MV_TRY_STATUS(show_in_folder(path, c.ctx.shell));
           return kNull;
         }});
  t.add({"reveal_save_backup", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string path, c.args.text("path"));
           MV_TRY_STATUS(reveal_save_backup(path, c.ctx.shell));
           return kNull;
         }});
  t.add({"app_media_dir", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(std::string dir, app_media_dir());
           return json::quote(dir);
         }});

  t.add({"write_recovery", Mode::Main, [](Call& c) -> Result<std::string> {
           // Read before the directory is looked up, so a call without a payload ends before any
           // recovery function runs.
           MV_TRY(std::string payload, c.args.text("payload"));
           MV_TRY(auto dir, recovery_dir());
           MV_TRY_STATUS(write_recovery(dir, payload, now_millis()));
           return kNull;
         }});
  t.add({"load_recovery", Mode::Main, [](Call& c) -> Result<std::string> {
           MV_TRY(std::string id, c.args.text("id"));
           MV_TRY(auto dir, recovery_dir());
           // A plain string, not an optional: an id that cannot be loaded can only end as an
           // error, while the two commands below can answer null.
           MV_TRY(std::string text, load_recovery(dir, id));
           return json::quote(text);
         }});
  t.add({"load_active_recovery", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(auto dir, recovery_dir());
           MV_TRY(auto text, load_active_recovery(dir));
           return text_or_null(text);
         }});
  t.add({"load_latest_recovery", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(auto dir, recovery_dir());
           MV_TRY(auto text, load_latest_recovery(dir));
           return text_or_null(text);
         }});
  t.add({"list_recoveries", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(auto dir, recovery_dir());
           // recoveries_json already yields JSON, so quoting it would turn the list into a string.
           // The directory lookup is the one step here that can answer an error.
           return recoveries_json(list_recoveries(dir));
         }});
  t.add({"clear_active_recovery", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(auto dir, recovery_dir());
           MV_TRY_STATUS(clear_active_recovery(dir));
           return kNull;
         }});
  t.add({"set_aside_recovery", Mode::Main, [](Call&) -> Result<std::string> {
           MV_TRY(auto dir, recovery_dir());
           // The current time is handed in, as for write_recovery, so the clock is read here in
           // the handler.
           MV_TRY_STATUS(set_aside_recovery(dir, now_millis()));
           return kNull;
         }});
}

}  // namespace morvane::project
