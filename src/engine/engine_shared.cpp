#include "engine/engine_shared.hpp"

#include <limits>

namespace morvane::engine {

EngineShared::EngineShared() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto& p : track_meter_peaks) p.store(0.0f, std::memory_order_relaxed);
  for (auto& p : preview_gain) p.store(nan, std::memory_order_relaxed);
  for (auto& p : preview_pan) p.store(nan, std::memory_order_relaxed);
}

EngineShared::~EngineShared() {
  graph_.store(nullptr);
  std::lock_guard lk(retired_m_);
  retired_.clear();
}

void EngineShared::publish_graph(std::unique_ptr<EngineGraph> graph) {
  GraphPtr next(std::move(graph));
  GraphPtr prev = graph_.exchange(std::move(next), std::memory_order_acq_rel);
  {
    std::lock_guard lk(retired_m_);
    if (prev) retired_.push_back(std::move(prev));
  }
  collect_retired_graphs();
}

GraphPtr EngineShared::load_graph() const { return graph_.load(std::memory_order_acquire); }

size_t EngineShared::collect_retired_graphs() {
  std::vector<GraphPtr> dead;
  size_t kept = 0;
  {
    std::lock_guard lk(retired_m_);
    auto keep = retired_.begin();
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
      // Only the list holds it: no reader can pick it up again, since it left the slot.
      if (it->use_count() == 1)
        dead.push_back(std::move(*it));
      else
        *keep++ = std::move(*it);
    }
    retired_.erase(keep, retired_.end());
    kept = retired_.size();
  }
  dead.clear();  // freed outside the lock
  return kept;
}

void EngineShared::clear_previews() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto& p : preview_gain) p.store(nan, std::memory_order_relaxed);
  for (auto& p : preview_pan) p.store(nan, std::memory_order_relaxed);
}

}  // namespace morvane::engine
