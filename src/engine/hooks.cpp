#include "engine/hooks.hpp"

#include <atomic>

namespace morvane::engine {

namespace {
std::atomic<const SpanEffects*> g_span_effects{nullptr};
std::atomic<const InsertHost*> g_insert_host{nullptr};
}  // namespace

void install_span_effects(const SpanEffects* effects) { g_span_effects.store(effects); }
void install_insert_host(const InsertHost* host) { g_insert_host.store(host); }
const SpanEffects* installed_span_effects() { return g_span_effects.load(); }
const InsertHost* installed_insert_host() { return g_insert_host.load(); }

}  // namespace morvane::engine
