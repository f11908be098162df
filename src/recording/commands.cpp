// The page's recording commands. Starting, stopping, retrying and waiting for a pending take run
// as tasks because they block their worker (the access question, the start report, the stop's
// settle time, a stop in progress); the rest answer at once on the main thread.
#include <cstdlib>
#include <thread>

#include "app/json_write.hpp"
#include "engine/engine_shared.hpp"
#include "media/source.hpp"
#include "recording/devices.hpp"
#include "recording/recorder.hpp"
#include "recording/recording.hpp"

namespace morvane::recording {
namespace {

Result<std::string> info_answer(Result<media::SourceInfo> r) {
  if (!r.ok()) return std::move(r).take_error();
  return media::source_info_json(std::move(*r));
}

Result<std::string> list_input_devices(Call&) {
  json::Writer w;
  w.string_array(input_device_names(*audio_io::host_ptr()));
  return w.take();
}

Result<std::string> open_mic_settings(Call&) {
  // Linux desktops have no microphone privacy switch; the sound settings choose the input.
  // Without a program for them, the page is told so instead of a button that does nothing.
  auto argv = sound_settings_argv(std::getenv("PATH"));
  if (!argv) return err("rec.noSoundSettings");
  if (Status s = spawn_detached(*argv); !s.ok()) {
    std::fprintf(stderr, "[morvane rec] could not open the sound settings: %s\n", s.error().c_str());
    return err("rec.noSoundSettings");
  }
  return std::string("null");
}

Result<std::string> start(Call& c) {
  MV_TRY(auto device, c.args.opt_text("device"));
  MV_TRY(auto monitor, c.args.opt_boolean("monitor"));
  MV_TRY(auto rec, c.state<Recorder>());
  MV_TRY(auto engine, c.state<engine::EngineShared>());
  MV_TRY(std::string name,
         start_recording(*rec, engine, *audio_io::host_ptr(), device, monitor.value_or(false)));
  return json::quote(name);
}

Result<std::string> stop(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  MV_TRY(auto engine, c.state<engine::EngineShared>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  MV_TRY(std::string info, info_answer(stop_recording(*rec, *engine, *registry)));
  // The take's place on the play clock rides along as "sync".
  if (info.size() < 2 || info.back() != '}') return info;
  info.pop_back();
  info += ",\"sync\":" + take_sync_json(take_sync(*rec->flags, *engine)) + "}";
  return info;
}

Result<std::string> status(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  return recording_status_json(*rec);
}

Result<std::string> pending(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  // A stop or retry in progress ends with the take this call should answer.
  while (rec->take_unplaced_marker.load() != 0)
    std::this_thread::sleep_for(rec->options.pending_poll);
  std::optional<media::SourceInfo> info;
  {
    auto lk = registry->pending_take().lock();
    if (!lk.poisoned()) info = *lk;
  }
  if (!info) return std::string("null");
  return media::source_info_json(std::move(*info));
}

Result<std::string> ack(Call& c) {
  MV_TRY(std::string id, c.args.text("id"));
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  auto lk = registry->pending_take().lock();
  if (!lk.poisoned() && *lk && (*lk)->id == id) lk->reset();
  return std::string("null");
}

Result<std::string> unplaced(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  bool answer = rec->take_unplaced_marker.load() != 0;
  if (!answer) {
    auto lk = registry->pending_take().lock();
    answer = !lk.poisoned() && lk->has_value();
  }
  return std::string(answer ? "true" : "false");
}

Result<std::string> retry(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  MV_TRY(auto registry, c.state<media::SourceRegistry>());
  return info_answer(retry_held_take(*rec, *registry));
}

Result<std::string> discard(Call& c) {
  MV_TRY(auto rec, c.state<Recorder>());
  std::optional<HeldTake> dropped;
  {
    auto lk = rec->held_take.lock();
    if (!lk.poisoned()) dropped.swap(*lk);
  }
  if (dropped) drop_held_journal(*rec);
  return std::string("null");  // the samples are freed outside the lock
}

}  // namespace

void register_commands(CommandTable& t) {
  t.add({"list_input_devices", Mode::Task, list_input_devices});
  t.add({"open_mic_settings", Mode::Main, open_mic_settings});
  t.add({"start_recording", Mode::Task, start});
  t.add({"recording_status", Mode::Main, status});
  t.add({"stop_recording", Mode::Task, stop});
  t.add({"pending_take", Mode::Task, pending});
  t.add({"ack_take", Mode::Main, ack});
  t.add({"take_unplaced", Mode::Main, unplaced});
  t.add({"retry_held_take", Mode::Task, retry});
  t.add({"discard_held_take", Mode::Main, discard});
}

}  // namespace morvane::recording
