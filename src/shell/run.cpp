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
#include "commands/register_all.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"
#include "shell/app_config.hpp"
#include "shell/startup.hpp"
#include "shell/window.hpp"

namespace morvane {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "[morvane] %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The part of start-up that needs the running application: the panic hook writes into the
// data folder (the temporary folder when there is no home).
Status setup_step(Shell&) {
  Result<std::filesystem::path> dir = app_data_dir();
  std::filesystem::path panic_dir = dir.ok() ? *dir : std::filesystem::temp_directory_path();
  install_panic_hook(panic_dir);
  return {};
}

// Open requests of the system: each path waits in `pending_open` for the page and is told to a
// page that already listens.
void on_open(const std::shared_ptr<AppState>& app, Shell& shell, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    {
      auto lock = app->pending_open->lock();
      *lock = path;
    }
    shell.emit_to_all("open-project-file", json::quote(path));
  }
}

}  // namespace

void run(int argc, char** argv, RunOptions options) {
  // 1. PCM files of earlier runs.
  shell::sweep_stale_pcm_files(pcm_dir(), static_cast<long>(::getpid()));

  // 2-5. Application state.
  auto app = std::make_shared<AppState>();
  *app->menu_language.lock() = prefers_english() ? "en" : "sv";

  // 6. Managed states.
  auto states = std::make_shared<StateRegistry>();
  states->manage(app);
  states->manage(std::make_shared<media::SourceRegistry>());
  states->manage(std::make_shared<engine::EngineShared>());

  // 7. Handlers.
  auto table = std::make_shared<CommandTable>();
  register_all_commands(*table);
  if (options.extra_commands) options.extra_commands(*table);

  // 8. The compiled-in configuration, built on a thread with a large stack.
  std::optional<shell::AppContext> config;
  Result<std::thread> builder =
      spawn_thread("", [&config] { config = shell::build_app_context(); }, 8u << 20);
  if (!builder.ok()) fatal("unable to create thread with 8MiB stack: " + builder.error());
  builder->join();
  if (!config) std::_Exit(1);  // the panic was reported on that thread

  // 9. Build.
  shell::ShellSetup setup;
  setup.config = std::move(*config);
  setup.commands = table;
  setup.states = states;
  setup.setup_step = setup_step;
  setup.on_open = [app](Shell& s, const std::vector<std::string>& paths) { on_open(app, s, paths); };
  Result<std::shared_ptr<shell::ShellApp>> built = shell::build_shell(std::move(setup));
  if (!built.ok()) fatal("error while building Morvane: " + built.error());

  // 10. Run until the application ends.
  int status = shell::run_shell(*built, argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace morvane
