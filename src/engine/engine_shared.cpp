#include "engine/engine_shared.hpp"

#include <algorithm>
#include <limits>

namespace morvane::engine {

void EngineShared::publish_play_anchor(const PlayAnchor& a) noexcept {
  const uint64_t s = anchor_seq_.load(std::memory_order_relaxed);
  anchor_seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  anchor_callback_ns_.store(a.callback_ns, std::memory_order_relaxed);
  anchor_heard_ns_.store(a.heard_ns, std::memory_order_relaxed);
  anchor_position_.store(a.position, std::memory_order_relaxed);
  anchor_latency_.store(a.output_latency, std::memory_order_relaxed);
  anchor_seq_.store(s + 2, std::memory_order_release);
}

std::optional<PlayAnchor> EngineShared::play_anchor() const noexcept {
  for (;;) {
    const uint64_t s1 = anchor_seq_.load(std::memory_order_acquire);
    if (s1 == 0) return std::nullopt;
    if (s1 & 1) continue;
    PlayAnchor a;
    a.callback_ns = anchor_callback_ns_.load(std::memory_order_relaxed);
    a.heard_ns = anchor_heard_ns_.load(std::memory_order_relaxed);
    a.position = anchor_position_.load(std::memory_order_relaxed);
    a.output_latency = anchor_latency_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (anchor_seq_.load(std::memory_order_relaxed) == s1) return a;
  }
}

EngineShared::EngineShared() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto& p : track_meter_peaks) p.store(0.0f, std::memory_order_relaxed);
  for (auto& p : preview_gain) p.store(nan, std::memory_order_relaxed);
  for (auto& p : preview_pan) p.store(nan, std::memory_order_relaxed);
  lufs_integrated.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  lufs_short_term.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
  monitor_ring.lock()->reserve(kMonitorReserve);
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
  {
    std::lock_guard lk(wait_m_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  wait_cv_.notify_all();
}

bool EngineShared::replace_graph_if(const GraphPtr& expected, std::unique_ptr<EngineGraph> graph) {
  GraphPtr next(std::move(graph));
  GraphPtr seen = expected;
  if (!graph_.compare_exchange_strong(seen, std::move(next), std::memory_order_acq_rel))
    return false;
  {
    std::lock_guard lk(retired_m_);
    if (expected) retired_.push_back(expected);
  }
  collect_retired_graphs();
  {
    std::lock_guard lk(wait_m_);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  wait_cv_.notify_all();
  return true;
}

void EngineShared::wait_graph_change(uint64_t seen, std::chrono::milliseconds limit,
                                     const std::atomic<bool>* stop) {
  std::unique_lock lk(wait_m_);
  wait_cv_.wait_for(lk, limit,
                    [&] { return generation_.load() != seen || (stop && stop->load()); });
}

void EngineShared::wake_graph_waiters() {
  std::lock_guard lk(wait_m_);
  wait_cv_.notify_all();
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

namespace morvane::engine {

void SampleQueue::reserve(size_t n) {
  if (n <= buf_.size()) return;
  std::vector<float> next(n);
  for (size_t i = 0; i < size_; ++i) next[i] = buf_[(head_ + i) % buf_.size()];
  buf_ = std::move(next);
  head_ = 0;
}

void SampleQueue::push(float v) {
  if (size_ == buf_.size()) reserve(std::max<size_t>(16, buf_.size() * 2));
  buf_[(head_ + size_) % buf_.size()] = v;
  ++size_;
}

void SampleQueue::trim_to(size_t max) noexcept {
  if (size_ <= max) return;
  const size_t drop = size_ - max;
  head_ = (head_ + drop) % buf_.size();
  size_ = max;
}

float SampleQueue::pop() noexcept {
  float v = buf_[head_];
  head_ = head_ + 1 == buf_.size() ? 0 : head_ + 1;
  --size_;
  return v;
}

}  // namespace morvane::engine
