/*
 * Builds immutable audio sources over a vector or a mapped file, releases what they own, and keeps
 * them in a registry by id. It also makes the ids and the JSON description that go with them.
 * Registry methods hold the map's lock only while they touch the map, and they move displaced
 * references out so that a last release, with its file deletion and unmapping, happens after the
 * lock is gone. When the map's lock is poisoned, adding, reading, removing and pruning log it and
 * change nothing.
 */
#include "media/source.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "app/json_write.hpp"
#include "app/panic.hpp"

namespace morvane::media {

std::shared_ptr<const Source> Source::owned(std::vector<float> samples, uint64_t channels,
                                            uint64_t frames, uint32_t sample_rate) {
  std::shared_ptr<Source> s(new Source());
  s->owned_ = std::move(samples);
  // The view is taken after the move, so it points at the storage the source keeps. Sources cannot
  // be copied, so it stays valid for the source's lifetime.
  s->view_ = std::span<const float>(s->owned_.data(), s->owned_.size());
  s->channels_ = channels;
  s->frames_ = frames;
  s->sample_rate_ = sample_rate;
  return s;
}

std::shared_ptr<const Source> Source::mapped(void* base, size_t length, std::string pcm_path,
                                             uint64_t channels, uint64_t frames,
                                             uint32_t sample_rate) {
  std::shared_ptr<Source> s(new Source());
  s->map_base_ = base;
  s->map_len_ = length;
  // Reading the bytes as floats needs a 4-byte aligned base and a whole number of floats: 4096
  // bytes give 1024 samples, 4098 give an empty view. The mapping and file are owned in either
  // case and are released later.
  if (base && reinterpret_cast<uintptr_t>(base) % 4 == 0 && length % 4 == 0)
    s->view_ = std::span<const float>(static_cast<const float*>(base), length / 4);
  s->pcm_path_ = std::move(pcm_path);
  s->channels_ = channels;
  s->frames_ = frames;
  s->sample_rate_ = sample_rate;
  return s;
}

Source::~Source() {
  // Unlinking first is fine because a mapping outlives its file's name. An in-memory source has
  // neither a path nor a mapping and skips both steps.
  if (pcm_path_) ::unlink(pcm_path_->c_str());
  // munmap rejects a length of 0, so 1 is passed, which covers the first page.
  if (map_base_) ::munmap(map_base_, map_len_ == 0 ? 1 : map_len_);
}

void write_source_info(std::string& out, const SourceInfo& info) {
  // The string moves into the writer and comes back from take(), so `out` must not be used in
  // between.
  json::Writer w(std::move(out));
  w.begin_object()
      .key("id").string(info.id)
      .key("path").string(info.path)
      .key("durationSec").f64(info.duration_sec)
      .key("channels").uinteger(info.channels)
      .key("sampleRate").uinteger(info.sample_rate)
      .key("peaks").f32_array(info.peaks)
      .key("peaksL").f32_array(info.peaks_l)
      .key("peaksR").f32_array(info.peaks_r)
      .end_object();
  out = w.take();
}

std::string source_info_json(SourceInfo info) {
  std::string out;
  write_source_info(out, info);
  return out;
}

std::string new_source_id() {
  // The time is fixed by the first call and the counter alone tells ids apart, so a clock change
  // cannot cause a repeat.
  static const uint64_t first_secs = unix_seconds();
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1) + 1;
  return "src-" + std::to_string(first_secs) + "-" + std::to_string(n);
}

namespace {
void log_poisoned(const char* what) {
  std::fprintf(stderr, "[morvane] source registry lock poisoned while %s: %s\n", what,
               kPoisonedSuffix);
}
}  // namespace

bool SourceRegistry::register_source(const std::string& id, SourcePtr source) {
  SourcePtr old;
  {
    auto lk = map_.lock();
    if (lk.poisoned()) {
      log_poisoned("adding source");
      return false;  // `source` is released by the caller's last reference
    }
    auto& slot = (*lk)[id];
    // For a new id the map has just made an empty slot, so `old` is null; for a known id it holds
    // the replaced source.
    old = std::move(slot);
    slot = std::move(source);
  }
  // `old` is released here, outside the lock: releasing may delete a file.
  return true;
}

SourcePtr SourceRegistry::get_source(const std::string& id) {
  auto lk = map_.lock();
  if (lk.poisoned()) {
    log_poisoned("reading source");
    return nullptr;
  }
  auto it = lk->find(id);
  // The reference is copied while the lock is held, so the source stays alive for the caller even
  // if its id is removed right after.
  return it == lk->end() ? nullptr : it->second;
}

bool SourceRegistry::remove_source(const std::string& id) {
  // Declared outside the locked block so that it is destroyed after the lock is released.
  SourcePtr removed;
  {
    auto lk = map_.lock();
    if (lk.poisoned()) {
      log_poisoned("removing source");
      return false;
    }
    auto it = lk->find(id);
    if (it == lk->end()) return false;
    removed = std::move(it->second);
    lk->erase(it);
  }
  return true;
}

uint64_t SourceRegistry::retain_sources(const std::vector<std::string>& keep_ids) {
  std::unordered_set<std::string> keep(keep_ids.begin(), keep_ids.end());
  {
    // This lock is let go before the map's lock is taken, so the two are not held together here.
    auto take = pending_take_.lock();
    if (!take.poisoned() && take->has_value()) keep.insert((*take)->id);
  }
  std::vector<SourcePtr> removed;
  {
    auto lk = map_.lock();
    if (lk.poisoned()) {
      log_poisoned("pruning sources");
      return 0;
    }
    for (auto it = lk->begin(); it != lk->end();) {
      if (keep.count(it->first)) {
        ++it;
      } else {
        removed.push_back(std::move(it->second));
        // erase returns the next entry, which keeps the walk valid while entries are removed.
        it = lk->erase(it);
      }
    }
  }
  // Counts ids taken out of the map; a job that still holds a reference keeps its source alive.
  return removed.size();
}

size_t SourceRegistry::size() { return map_.lock()->size(); }

}  // namespace morvane::media
