#include <cstdio>

#include "app/command.hpp"
#include "edit_graph/edit_graph.hpp"
#include "engine/engine_shared.hpp"
#include "engine/mixer.hpp"
#include "media/source.hpp"

namespace morvane::edit_graph {

namespace {

// main thread. Reads the whole graph first (a failure leaves the published graph and the preview
// overrides as they are), then compiles it under the source-registry lock and publishes it.
Result<std::string> set_edit_graph(Call& c) {
  // The argument tree is ours from here: the reader frees it as it goes.
  MV_TRY(json::Value project, c.args.take("project"));
  Result<ProjectDef> read = read_project_def(std::move(project));
  if (!read.ok()) return c.args.wrap("project", read.error());
  ProjectDef def = std::move(read).value();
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
  engine::convert_sources_for_mix(*graph, engine->sample_rate.load());
  engine->publish_graph(std::move(graph));
  engine->clear_previews();
  return std::string("null");
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add({"set_edit_graph", Mode::Main, set_edit_graph});
}

}  // namespace morvane::edit_graph
