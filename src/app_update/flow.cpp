#include <condition_variable>
#include <exception>
#include <mutex>

#include "app/command.hpp"
#include "app/json_write.hpp"
#include "app/language.hpp"
#include "app/runtime.hpp"
#include "app_update/app_update.hpp"
#include "app_update/updater.hpp"

namespace morvane::app_update {
namespace {

// Clears `busy` when the check ends, however it ends.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {}
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& busy_;
};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

void check_and_install(UpdateStatus& status, Shell& shell, bool requested) {
  auto emit = [&](UpdateEvent e) {
    e.requested = requested;
    emit_app_update(shell, e);
  };
  auto fail = [&](const std::string& text) {
    emit({"failed", std::nullopt, std::nullopt, update_error_key(text)});
  };

  std::optional<std::string> installed;
  {
    auto lk = status.installed_version.lock();
    if (!lk.poisoned()) installed = *lk;
  }
  if (installed) {
    emit({"ready", installed, std::nullopt, std::nullopt});
    return;
  }

  if (!has_update_channel(status.config)) {
    emit({"unavailable", std::nullopt, std::nullopt, std::nullopt});
    return;
  }
  emit({"checking", std::nullopt, std::nullopt, std::nullopt});
  std::string url = update_request_url(status.config.endpoint, update_language_code());
  auto updater = Updater::build(status.config, url);
  if (!updater.ok()) return fail(updater.error());

  auto offered = updater->check();
  if (!offered.ok()) return fail(offered.error());
  if (!offered->has_value()) {
    emit({"up_to_date", status.config.current_version, std::nullopt, std::nullopt});
    return;
  }
  const Release& release = **offered;
  emit({"downloading", release.version, release.notes, std::nullopt});
  Status installed_now = updater->download_and_install(release);
  if (!installed_now.ok()) return fail(installed_now.error());
  {
    auto lk = status.installed_version.lock();
    if (!lk.poisoned()) *lk = release.version;
  }
  emit({"ready", release.version, release.notes, std::nullopt});
}

}  // namespace

bool has_update_channel(const UpdaterConfig& config) {
  return !config.public_key.empty() && !config.endpoint.empty();
}

std::string update_event_json(const UpdateEvent& e) {
  json::Writer w;
  w.begin_object();
  w.key("status").string(e.status);
  w.key("version").opt_string(e.version);
  w.key("notes").opt_string(e.notes);
  w.key("error").opt_string(e.error);
  w.key("requested").boolean(e.requested);
  w.end_object();
  return w.take();
}

void emit_app_update(Shell& shell, const UpdateEvent& e) {
  shell.emit_to_all(kUpdateEvent, update_event_json(e));
}

std::string update_error_key(std::string_view error_text) {
  std::string t(error_text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (contains(t, "signature") || contains(t, "verify")) return "upd.errVerify";
  for (std::string_view w : {"network", "timed out", "timeout", "dns", "connect"})
    if (contains(t, w)) return "upd.errNetwork";
  return "upd.errOther";
}

std::string update_language_code() { return use_swedish() ? "sv" : "en"; }

std::string update_request_url(std::string_view endpoint_template, std::string_view lang) {
  // A template that already carries a query gets the language as one more parameter.
  std::string url(endpoint_template);
  url += url.find('?') == std::string::npos ? "?lang=" : "&lang=";
  url += lang;
  return url;
}

void run_update_check(const Context& ctx, bool requested) {
  auto status = ctx.states ? ctx.states->get<UpdateStatus>() : nullptr;
  if (!status || !ctx.shell) return;
  bool expected = false;
  if (!status->busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) return;
  BusyGuard guard(status->busy);
  try {
    check_and_install(*status, *ctx.shell, requested);
  } catch (const std::exception& e) {
    emit_app_update(*ctx.shell, {"failed", std::nullopt, std::nullopt,
                                 update_error_key(e.what()), requested});
  } catch (...) {
    emit_app_update(*ctx.shell,
                    {"failed", std::nullopt, std::nullopt, "upd.errOther", requested});
  }
}

void spawn_update_check(Context ctx, bool requested) {
  spawn_blocking([ctx = std::move(ctx), requested] { run_update_check(ctx, requested); });
}

void auto_update_loop(Context ctx, AutoUpdateTiming timing, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  // Sleeps the full time (spurious wake-ups resume the wait); false when stopped.
  auto wait = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, until, [] { return false; });
    return !stop.stop_requested();
  };
  auto status = ctx.states ? ctx.states->get<UpdateStatus>() : nullptr;
  if (!status || !has_update_channel(status->config)) return;
  if (!wait(timing.first_delay)) return;
  for (;;) {
    run_update_check(ctx, false);
    if (!wait(timing.interval)) return;
  }
}

void auto_update_thread(Context ctx) { auto_update_loop(std::move(ctx), {}, {}); }

}  // namespace morvane::app_update
