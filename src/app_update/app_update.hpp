// The self-update flow. One check runs at a time, asked for by the user (`check_for_updates`)
// or started by the automatic loop (20 s after start, then every 6 hours). Each check reports
// its states to the page as "app-update" events; failures are classified into three text keys.
// An update installed during this run is remembered, and later checks only report it again.
//
// Threads: `check_for_updates` answers on the main thread and runs the check on the runtime's
// blocking pool; the automatic loop runs its checks on its own thread. The two share one
// `UpdateStatus`, whose `busy` flag keeps every other check out while one runs.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/guarded.hpp"

namespace morvane {
struct Context;
class Shell;
class CommandTable;
}  // namespace morvane

namespace morvane::app_update {

// Where updates come from and where they go. The defaults are the build's settings.
struct UpdaterConfig {
  // URL template; {{target}}, {{arch}}, {{current_version}} and {{bundle_type}} are filled in.
  std::string endpoint;
  // The base64 text of the minisign public key file that update signatures must match.
  std::string public_key;
  // The folder of versioned program folders; empty: found from the running program.
  std::filesystem::path install_dir;
  std::string current_version;
  std::string target;       // "linux"
  std::string arch;         // the machine, as uname names it ("x86_64", "aarch64")
  std::string bundle_type;  // "archive"
};

UpdaterConfig default_updater_config();

// A build without an update key (or address) has no update channel: it gets its updates from the
// distribution's packages, says so when asked, and never checks on its own.
bool has_update_channel(const UpdaterConfig& config);

// Managed state, registered by the setup step.
struct UpdateStatus {
  explicit UpdateStatus(UpdaterConfig cfg = default_updater_config()) : config(std::move(cfg)) {}

  std::atomic<bool> busy{false};
  // The version installed by a check of this run.
  Guarded<std::optional<std::string>> installed_version;
  const UpdaterConfig config;
};

// One "app-update" payload. Every member is written, absent ones as null.
struct UpdateEvent {
  // "checking", "up_to_date", "downloading", "ready", "failed"; "unavailable" when the build
  // has no update channel
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  bool requested = false;
};

inline constexpr const char* kUpdateEvent = "app-update";

std::string update_event_json(const UpdateEvent& e);
// Emits "app-update" to every page; delivery failures are the shell's to ignore.
void emit_app_update(Shell& shell, const UpdateEvent& e);

// "upd.errVerify", "upd.errNetwork" or "upd.errOther" for an error text.
std::string update_error_key(std::string_view error_text);

// "sv" or "en": the page's language, else the system's.
std::string update_language_code();
// The endpoint template with the language query appended.
std::string update_request_url(std::string_view endpoint_template, std::string_view lang);

// Runs one check to completion on the calling thread. Every outcome is an event; a check
// asked for while another runs does nothing. Any thread.
void run_update_check(const Context& ctx, bool requested);
// Runs one check on the runtime's blocking pool and returns at once.
void spawn_update_check(Context ctx, bool requested);

struct AutoUpdateTiming {
  std::chrono::milliseconds first_delay{std::chrono::seconds(20)};
  std::chrono::milliseconds interval{std::chrono::seconds(21'600)};
};

// The body of the automatic update thread that the setup step starts (unnamed, detached): the
// first check after 20 s, then one check every 6 hours after the previous one finished, for
// the life of the process. A build without an update channel returns at once.
void auto_update_thread(Context ctx);
// The same loop with chosen delays; returns when `stop` is requested.
void auto_update_loop(Context ctx, AutoUpdateTiming timing, std::stop_token stop);

// Registers `check_for_updates`.
void register_commands(CommandTable& table);

}  // namespace morvane::app_update
