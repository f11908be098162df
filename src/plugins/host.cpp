#include "plugins/host.hpp"

#include <atomic>

#include "plugins/lv2_host.hpp"
#include "plugins/test_components.hpp"

namespace morvane::plugins {
namespace {
std::atomic<bool> g_test_components{false};
std::atomic<bool> g_lv2{true};

bool matches(const ComponentDescription& d, const ComponentDescription& q) {
  return (q.type == 0 || q.type == d.type) && (q.subtype == 0 || q.subtype == d.subtype) &&
         (q.manufacturer == 0 || q.manufacturer == d.manufacturer) &&
         (d.flags & q.flags_mask) == (q.flags & q.flags_mask);
}
}  // namespace

void install_test_components() { g_test_components = true; }
void set_lv2_search(bool enabled) { g_lv2 = enabled; }

const Component* find_next_component(const Component* previous,
                                     const ComponentDescription& query) {
  bool seen = previous == nullptr;
  auto scan = [&](const std::vector<const Component*>& list) -> const Component* {
    for (const Component* c : list) {
      if (!seen) {
        seen = c == previous;
        continue;
      }
      if (!c->may_match(query)) continue;
      ComponentDescription d;
      if (c->description(&d) != kNoErr) continue;
      if (matches(d, query)) return c;
    }
    return nullptr;
  };
  if (g_lv2)
    if (const Component* c = scan(lv2_components())) return c;
  if (g_test_components)
    if (const Component* c = scan(test_components())) return c;
  return nullptr;
}

}  // namespace morvane::plugins
