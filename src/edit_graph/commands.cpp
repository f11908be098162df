#include <cstdio>

#include "app/command.hpp"
#include "edit_graph/edit_graph.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"

namespace morvane::edit_graph {

namespace {

// main thread. Reads the whole graph first (a failure leaves the published graph and the preview
// overrides as they are), then compiles it under the source-registry lock and publishes it.
Result<std::string> set_edit_graph(Call& c) {
  MV_TRY(ProjectDef def, c.args.record<ProjectDef>("project", read_project_def));
  MV_TRY(auto sources, c.state<media::SourceRegistry>("sources"));
  MV_TRY(auto engine, c.state<engine::EngineShared>("engine"));

  auto lock = sources->map().lock();
  if (lock.poisoned()) {
    std::fprintf(stderr,
                 "[morvane] source registry lock poisoned while compiling edit graph: %s\n",
                 kPoisonedSuffix);
    return err(std::string("source registry ") + kPoisonedSuffix);
  }
  auto graph = std::make_unique<engine::EngineGraph>(compile_project(std::move(def), *lock));
  engine->publish_graph(std::move(graph));
  engine->clear_previews();
  return std::string("null");
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"set_edit_graph", Mode::Main, set_edit_graph});
}

}  // namespace morvane::edit_graph
