#include "shell/run.hpp"

#include <fcntl.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_state.hpp"
#include "app/folders.hpp"
#include "app/language.hpp"
#include "app/panic.hpp"
#include "app/threads.hpp"
#include "audio_io/realtime.hpp"
#include "commands/register_all.hpp"
#include "lifecycle/lifecycle.hpp"
#include "mcp_host/host.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"
#include "playback/output_device.hpp"
#include "recording/recorder.hpp"
#include "security_bookmarks/bookmarks.hpp"
#include "shell/app_config.hpp"
#include "shell/window.hpp"

namespace morvane {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "[morvane] %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

bool has_gpu_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    // Only a node this user can open is used for painting (outside the "render" group, Mesa
    // falls back to its software rasterizer all the same).
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    ::close(fd);
    return true;
  }
  return false;
}

void run(int argc, char** argv, RunOptions options) {
  // 1. PCM scratch files that earlier runs left behind are swept by the setup step, which runs
  // only in the instance that keeps the window: a second launch hands its files over and ends
  // without touching the running window's scratch files.
  if (!options.allow_automation) {
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // Without a GPU the web view paints on the CPU (see has_gpu_render_node). The web process
  // inherits the setting; a value the user set is kept.
  if (!has_gpu_render_node("/dev/dri")) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

  // 3-4. The engine's shared state and the output thread, which follows the default output
  // device from now on.
  audio_io::prepare_realtime_requests();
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
  auto sources = std::make_shared<media::SourceRegistry>();
  states->manage(sources);
  states->manage(std::make_shared<security_bookmarks::SecurityScopeState>());
  auto recorder = std::make_shared<recording::Recorder>();
  states->manage(recorder);
  // Takes of recordings that never stopped (the process ended) become pending takes.
  recording::start_take_recovery(recorder, sources);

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
  if (!options.start_page.empty()) setup.config.window.start_page = options.start_page;
  setup.commands = table;
  setup.states = states;
  setup.allow_automation = options.allow_automation;
  // The assistant bridge comes up from its settings, follows the page's reloads and stops at exit.
  auto lifecycle_options = std::make_shared<lifecycle::SetupOptions>();
  lifecycle_options->bridge.start = mcp_host::bridge_start;
  lifecycle_options->bridge.page_reloading = mcp_host::bridge_page_reloading;
  lifecycle_options->bridge.stop = mcp_host::bridge_exit;
  const lifecycle::HelpLinks links = setup.config.help;
  setup.setup_step = [lifecycle_options](const Context& ctx) { return lifecycle::setup_step(ctx, *lifecycle_options); };
  setup.on_open = lifecycle::on_open_urls;
  setup.on_menu = [links](const Context& ctx, const std::string& id) {
    lifecycle::on_menu_event(*ctx.shell, links, id);
  };
  setup.on_page_load = [lifecycle_options](const Context& ctx, const std::string& label, bool started) {
    lifecycle::on_main_page_load(ctx, lifecycle_options->bridge, label, started);
  };
  setup.on_exit = [lifecycle_options](const Context& ctx) { lifecycle::on_exit(ctx, lifecycle_options->bridge); };
  Result<std::shared_ptr<shell::ShellApp>> built = shell::build_shell(std::move(setup));
  if (!built.ok()) fatal("error while building Morvane: " + built.error());

  // 10. Run until the application ends.
  int status = shell::run_shell(*built, argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace morvane
