#include "shell/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_state.hpp"
#include "app/folders.hpp"
#include "app/json_write.hpp"
#include "app/language.hpp"
#include "app/panic.hpp"
#include "app/threads.hpp"
#include "app_update/app_update.hpp"
#include "commands/register_all.hpp"
#include "engine/engine_shared.hpp"
#include "media/pcm_scratch.hpp"
#include "media/source.hpp"
#include "playback/output_device.hpp"
#include "shell/app_config.hpp"
#include "shell/window.hpp"

namespace morvane {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "[morvane] %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The part of start-up that needs the running application. Main thread, once.
Status setup_step(const Context& ctx) {
  // Panic records go to the data folder, or to the temporary folder when there is no home.
  Result<std::filesystem::path> dir = app_data_dir();
  install_panic_hook(dir.ok() ? *dir : std::filesystem::temp_directory_path());

  // The updater: its state, and the automatic check 20 s from now and every 6 hours after.
  ctx.states->manage(std::make_shared<app_update::UpdateStatus>());
  Result<std::thread> updates = spawn_thread("", [ctx] { app_update::auto_update_thread(ctx); });
  if (!updates.ok()) fatal("failed to spawn thread: " + updates.error());
  updates->detach();
  return {};
}

// Open requests of the system: each path waits in `pending_open` for the page and is told to a
// page that already listens. Main thread.
void on_open(const Context& ctx, const std::vector<std::string>& paths) {
  auto app = ctx.states->get<AppState>();
  for (const std::string& path : paths) {
    *app->pending_open->lock() = path;
    ctx.shell->emit_to_all("open-project-file", json::quote(path));
  }
}

}  // namespace

void run(int argc, char** argv, RunOptions options) {
  // 1. PCM scratch files that earlier runs left behind.
  media::sweep_stale_pcm_files(pcm_dir(), ::getpid());

  // 3-4. The engine's shared state and the output thread, which follows the default output
  // device from now on.
  auto engine = std::make_shared<engine::EngineShared>();
  if (Status started = playback::start_output_thread(engine); !started.ok())
    fatal("spawn audio thread: " + started.error());

  // 5. Application state.
  auto app = std::make_shared<AppState>();
  *app->menu_language.lock() = prefers_english() ? "en" : "sv";

  // 6. Managed states.
  auto states = std::make_shared<StateRegistry>();
  states->manage(app);
  states->manage(engine);
  states->manage(std::make_shared<media::SourceRegistry>());

  // 7. Handlers: the command table and the setup step.
  auto table = std::make_shared<CommandTable>();
  register_all_commands(*table);
  if (options.extra_commands) options.extra_commands(*table);

  // 8. The compiled-in configuration, built on a thread with an 8 MiB stack.
  std::optional<shell::AppContext> config;
  Result<std::thread> builder =
      spawn_thread("", [&config] { config = shell::build_app_context(); }, 8u << 20);
  if (!builder.ok()) fatal("unable to create thread with 8MiB stack: " + builder.error());
  builder->join();
  if (!config) std::_Exit(1);  // the failure was reported on that thread

  // 2, 9. The desktop shell with its services (dialogs, opener), built from the configuration.
  shell::ShellSetup setup;
  setup.config = std::move(*config);
  setup.commands = table;
  setup.states = states;
  setup.setup_step = setup_step;
  setup.on_open = on_open;
  Result<std::shared_ptr<shell::ShellApp>> built = shell::build_shell(std::move(setup));
  if (!built.ok()) fatal("error while building Morvane: " + built.error());

  // 10. Run until the application ends.
  int status = shell::run_shell(*built, argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace morvane
