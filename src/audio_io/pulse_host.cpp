// PulseAudio back end (also serves PipeWire through its PulseAudio server). One threaded main
// loop per process; every query takes the loop's lock and waits for its operation. Streams are
// pinned to their device (no moves), so a device that goes away fails the stream and the error
// callback reports it, as the engine expects.
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>

#include "audio_io/device.hpp"
#include "audio_io/pulse_host.hpp"
#include "audio_io/realtime.hpp"

namespace morvane::audio_io {
namespace {

// One sink or source as the server listed it, copied because PulseAudio's own structures are valid
// only during the list callback. pa_name also serves to match the default device; description need
// not be unique.
struct DeviceInfo {
  std::string pa_name;      // the server's unique name, used to connect
  std::string description;  // what people see; the device's name here
  bool sink = true;
  pa_sample_spec spec{};
};

// Reduces a device's own format to the four exchanged here, so a 24-bit or big-endian device is
// offered as F32. The mapping is one-way: to_pa(from_pa(x)) need not give x back.
SampleFormat from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    default: return SampleFormat::F32;  // the server converts anything else for us
  }
}

// Formats outside these four give nullopt, which build() turns into an error before it takes the
// lock.
std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// Owns the loop thread and the one context that queries and streams share. The loop thread runs
// callbacks with the lock held, and pa_threaded_mainloop_wait gives the lock up while it sleeps;
// the waits depend on this, since a callback can answer a request only while its caller sleeps. A
// signal wakes whoever waits, whatever for, so each wait sits in a loop that tests its own
// condition again.
class PulseLoop {
 public:
  PulseLoop() {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    // The loop thread's kernel id, asked of the thread itself.
    Lock lk(loop_);
    // pa_mainloop_api_once only queues the function; it runs once the wait below has released the
    // lock. A kernel thread id is never 0, so tid_ == 0 can stand for "not known yet".
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_mainloop_api_once(
        api,
        [](pa_mainloop_api*, void* u) {
          auto* self = static_cast<PulseLoop*>(u);
          self->tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    while (tid_ == 0) pa_threaded_mainloop_wait(loop_);
  }
  ~PulseLoop() = delete;  // lives for the process

  // Connects when needed; answers the context, or an error text. Caller holds the lock.
  Result<pa_context*> context_locked() {
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
    // A context that has failed cannot be connected again, so it is let go and a new one made,
    // e.g. after the server was restarted. A failed attempt below leaves ctx_ set, and the next
    // call clears it here.
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Morvane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.morvane.studio");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Morvane", props);
    pa_proplist_free(props);
    // State changes arrive on the loop thread, so without this signal the wait below would not
    // wake for them.
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    // With NOAUTOSPAWN a machine without a running server gives an error instead of having one
    // started. The null name picks the default server.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return err(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)));
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return ctx_;
      // FAILED and TERMINATED are final states; waiting on for READY would never end.
      if (!PA_CONTEXT_IS_GOOD(st))
        return err(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx_)));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  // Sleeps until the operation is done or cancelled, then drops the reference the caller was
  // given. The operation's callback must signal the loop, or this could sleep on after the result
  // is in. A null op, which means the request could not be sent, returns at once, so callers start
  // their result at a value that means failure or nothing.
  void wait_op_locked(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  pa_threaded_mainloop* loop() { return loop_; }

  // Every stream's data is handed over on the loop thread, so once playback starts it runs at
  // real-time priority where the system grants it (one step below the render thread, which it
  // only copies from), or stays as it is; said once in the log. Not with the lock held.
  void raise_priority() {
    // The attempt may wait on the system bus, and holding the loop's lock meanwhile would stall
    // every stream's callbacks. It is made once per process whatever its outcome; a second caller
    // arriving during it waits for it to end.
    std::call_once(raised_, [this] {
      const RealtimeResult r = make_thread_realtime(tid_, kLoopPriority);
      std::fprintf(stderr, "[morvane audio] PulseAudio thread: %s\n", describe(r).c_str());
      std::fflush(stderr);
    });
  }

  // Scoped hold on the loop's lock. PulseAudio lets a thread take it again while holding it, which
  // build() relies on when it drops a half-made stream. It forbids taking it on the loop thread,
  // so code inside a stream callback must not call play(), list devices or destroy a stream.
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }
    pa_threaded_mainloop* l_;
  };

 private:
  static constexpr int kLoopPriority = 9;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pid_t tid_ = 0;
  std::once_flag raised_;
};

// The object is never freed, so a stream destroyed late in process exit still finds the loop and
// its lock.
PulseLoop& pulse() {
  static PulseLoop* p = new PulseLoop();
  return *p;
}

// User data of the two list callbacks. It lives on the stack of list_devices(), which works
// because wait_op_locked() returns only when the operation is over.
struct ListState {
  std::vector<DeviceInfo> out;
  pa_threaded_mainloop* loop;
};

Result<std::vector<DeviceInfo>> list_devices() {
  PulseLoop& p = pulse();
  PulseLoop::Lock lk(p.loop());
  MV_TRY(pa_context * ctx, p.context_locked());
  ListState st{{}, p.loop()};
  p.wait_op_locked(pa_context_get_sink_info_list(
      ctx,
      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* s = static_cast<ListState*>(u);
        // A non-zero eol marks the end of the list or an error, and i must not be read then. This
        // last call is the one that wakes the waiter.
        if (eol) {
          pa_threaded_mainloop_signal(s->loop, 0);
          return;
        }
        s->out.push_back({i->name, i->description ? i->description : i->name, true, i->sample_spec});
      },
      &st));
  // Monitor sources, which record what a sink plays, are in this list too and so appear as input
  // devices.
  p.wait_op_locked(pa_context_get_source_info_list(
      ctx,
      [](pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* s = static_cast<ListState*>(u);
        if (eol) {
          pa_threaded_mainloop_signal(s->loop, 0);
          return;
        }
        s->out.push_back({i->name, i->description ? i->description : i->name, false, i->sample_spec});
      },
      &st));
  return st.out;
}

struct DefaultNames {
  std::string sink, source;
  pa_threaded_mainloop* loop;
};

// Both names stay empty when the server gives no answer (i is null) or has no default;
// find_default() reads an empty name as no device.
Result<DefaultNames> default_names() {
  PulseLoop& p = pulse();
  PulseLoop::Lock lk(p.loop());
  MV_TRY(pa_context * ctx, p.context_locked());
  DefaultNames names{{}, {}, p.loop()};
  p.wait_op_locked(pa_context_get_server_info(
      ctx,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* n = static_cast<DefaultNames*>(u);
        if (i) {
          n->sink = i->default_sink_name ? i->default_sink_name : "";
          n->source = i->default_source_name ? i->default_source_name : "";
        }
        pa_threaded_mainloop_signal(n->loop, 0);
      },
      &names));
  return names;
}

// A connected stream and the callbacks it feeds. The static functions get the object as a raw
// pointer, so the destructor has to detach them before the object goes. They run with the loop's
// lock held, which is why plain fields do; underflows_ is atomic because underflows() reads it
// without the lock.
class PulseStream : public Stream {
 public:
  PulseStream(pa_stream* s, bool output, size_t bytes_per_frame, OutputCallback out,
              InputCallback in, ErrorCallback error)
      : s_(s), output_(output), frame_bytes_(bytes_per_frame), out_(std::move(out)),
        in_(std::move(in)), error_(std::move(error)) {}

  ~PulseStream() override {
    PulseLoop& p = pulse();
    PulseLoop::Lock lk(p.loop());
    // With the loop locked no callback runs; after disconnecting none will.
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    pa_stream_set_underflow_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    // Disconnecting changes the stream's state, so with this callback still set it would call into
    // an object under destruction.
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }

  // build() connects the stream corked, so the device plays or records nothing until this uncorks
  // it. If the request cannot be sent, done.ok keeps its false and the caller gets the error.
  Status play() override {
    PulseLoop& p = pulse();
    PulseLoop::Lock lk(p.loop());
    struct Done {
      bool ok = false;
      pa_threaded_mainloop* loop;
    } done{false, p.loop()};
    p.wait_op_locked(pa_stream_cork(
        s_, 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          d->ok = success != 0;
          pa_threaded_mainloop_signal(d->loop, 0);
        },
        &done));
    if (!done.ok) return err(std::string("PulseAudio: could not start the stream: ") +
                             pa_strerror(pa_context_errno(pa_stream_get_context(s_))));
    return {};
  }

  uint64_t underflows() const override { return underflows_.load(std::memory_order_relaxed); }

  // Main-loop thread.
  static void on_underflow(pa_stream*, void* u) {
    static_cast<PulseStream*>(u)->underflows_.fetch_add(1, std::memory_order_relaxed);
  }

  // Main-loop thread.
  static void on_write(pa_stream* s, size_t nbytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    void* data = nullptr;
    size_t bytes = nbytes;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
    // Only whole frames may be written. A stereo F32 frame is 8 bytes, so 1003 bytes become 1000.
    bytes -= bytes % self->frame_bytes_;
    if (bytes == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    set_callback_timing(self->timing(s));
    // The count is in samples over all channels, not in frames: stereo F32 has 8 / 2 = 4 bytes a
    // sample, so 3840 bytes are 960 samples, or 480 frames.
    self->out_(data, bytes / (self->frame_bytes_ / self->channels_));
    clear_callback_timing();
    pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }
  // Hands over all that is waiting, one fragment a turn. The size argument is ignored because the
  // loop asks afresh until nothing is left.
  static void on_read(pa_stream* s, size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const void* data = nullptr;
    size_t bytes = 0;
    // The server's latency is the age of the oldest unread sample; each later fragment is
    // younger by what was handed over before it.
    CallbackTiming timing = self->timing(s);
    const double frame_sec = 1.0 / static_cast<double>(self->rate_);
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) break;
      // Zero bytes means the buffer is empty: nothing was peeked, so nothing may be dropped.
      if (bytes == 0) break;
      // A hole (no data) is time that passed without samples: handed on as its length alone.
      size_t whole = bytes - bytes % self->frame_bytes_;
      set_callback_timing(timing);
      // For a hole data is null, so in_ has to accept a null pointer with a count above zero.
      if (whole) self->in_(data, whole / (self->frame_bytes_ / self->channels_));
      clear_callback_timing();
      // At 48 kHz a fragment of 480 frames lasts 10 ms, so after a first one with 30 ms of latency
      // the next is handed over with 20 ms. Holes count in the same way.
      timing.latency_sec -= static_cast<double>(bytes / self->frame_bytes_) * frame_sec;
      // data points into the fragment, so it can be dropped only after in_ has returned.
      pa_stream_drop(s);
    }
  }
  // Main-loop thread: the time now and the latency the server reports for the stream.
  CallbackTiming timing(pa_stream* s) const {
    CallbackTiming t{monotonic_ns(), 0.0, false};
    pa_usec_t usec = 0;
    int negative = 0;
    // This fails until the first timing update has come from the server; latency_known then stays
    // false and the 0.0 is no measurement. The sign is kept because a stream recording a monitor
    // can have a negative latency.
    if (pa_stream_get_latency(s, &usec, &negative) == 0) {
      t.latency_sec = (negative ? -1.0 : 1.0) * static_cast<double>(usec) / 1e6;
      t.latency_known = true;
    }
    return t;
  }
  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    // reported_ holds error_ to one call per stream. TERMINATED, the state after an ordinary
    // disconnect, is not reported.
    if (st == PA_STREAM_FAILED && !self->reported_) {
      self->reported_ = true;
      int e = pa_context_errno(pa_stream_get_context(s));
      // A stream pinned to a device fails when the device goes away.
      if (self->error_)
        self->error_(StreamError{true, std::string("The requested device is no longer available (") +
                                           pa_strerror(e) + ")"});
    }
    // build() sleeps until the state changes, so the signal goes out for every state and not just
    // for failures.
    pa_threaded_mainloop_signal(pulse().loop(), 0);
  }

  pa_stream* s_;
  bool output_;
  size_t frame_bytes_;
  // build() fills in channels_ and rate_ before it first lets go of the lock, so the callbacks do
  // not see these defaults.
  size_t channels_ = 1;
  uint32_t rate_ = 48000;
  OutputCallback out_;
  InputCallback in_;
  ErrorCallback error_;
  bool reported_ = false;
  std::atomic<uint64_t> underflows_{0};
};

// A snapshot of one listed sink or source. It holds no server object, so it can outlive the
// device; building a stream on it then fails on connecting.
class PulseDevice : public Device {
 public:
  explicit PulseDevice(DeviceInfo info) : info_(std::move(info)) {}

  Result<std::string> name() const override { return info_.description; }
  Result<DeviceConfig> default_output_config() const override {
    if (!info_.sink) return err("not an output device");
    return config();
  }
  Result<DeviceConfig> default_input_config() const override {
    if (info_.sink) return err("not an input device");
    return config();
  }
  bool is_input() const override { return !info_.sink; }
  // Every callback runs on the one threaded main loop, which also answers queries.
  bool shares_callback_thread() const override { return true; }

  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& c, SampleFormat f,
                                                      OutputCallback data,
                                                      ErrorCallback error) override {
    if (!info_.sink) return err("not an output device");
    // Comes before build(), which takes the lock. Input streams do not ask for the raised
    // priority, but share it once an output stream has, as all run on one thread.
    pulse().raise_priority();
    // The null input callback is not called, since build() sets a read callback for sources only.
    return build(c, f, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& c, SampleFormat f,
                                                     InputCallback data,
                                                     ErrorCallback error) override {
    if (info_.sink) return err("not an input device");
    return build(c, f, nullptr, std::move(data), std::move(error));
  }

 private:
  DeviceConfig config() const {
    return DeviceConfig{static_cast<uint16_t>(info_.spec.channels), info_.spec.rate,
                        from_pa(info_.spec.format)};
  }

  Result<std::unique_ptr<Stream>> build(const StreamConfig& c, SampleFormat f, OutputCallback out,
                                        InputCallback in, ErrorCallback error) {
    auto paf = to_pa(f);
    if (!paf) return err(std::string("sample format ") + format_name(f) +
                         " is not supported by PulseAudio");
    pa_sample_spec spec{*paf, c.sample_rate, static_cast<uint8_t>(c.channels)};
    // A rate or channel count of 0 is turned away here, before anything is asked of the server.
    if (!pa_sample_spec_valid(&spec)) return err("invalid stream configuration");
    PulseLoop& p = pulse();
    PulseLoop::Lock lk(p.loop());
    MV_TRY(pa_context * ctx, p.context_locked());
    pa_stream* s = pa_stream_new(ctx, info_.sink ? "Playback" : "Recording", &spec, nullptr);
    if (!s) return err(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx)));
    size_t frame_bytes = pa_frame_size(&spec);
    auto* stream = new PulseStream(s, info_.sink, frame_bytes, std::move(out), std::move(in),
                                   std::move(error));
    stream->channels_ = c.channels;
    stream->rate_ = c.sample_rate;
    // From here an early return deletes the stream, whose destructor detaches the callbacks,
    // disconnects and releases s. owned is declared after lk, so this happens with the lock still
    // held.
    std::unique_ptr<Stream> owned(stream);
    pa_stream_set_state_callback(s, &PulseStream::on_state, stream);
    // About 20 ms of buffering unless the caller asked for a size.
    uint32_t frames = c.buffer_frames ? c.buffer_frames : c.sample_rate / 50;
    pa_buffer_attr attr;
    // All bits set means "let the server choose" in each field, so those not assigned below keep
    // the server's defaults.
    std::memset(&attr, 0xff, sizeof attr);
    // Timing updates let the callbacks ask the server's latency without a round trip.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    int rc;
    if (info_.sink) {
      // With no size asked for at 48 kHz, frames is 48000 / 50 = 960; in stereo F32 tlength is 960
      // * 8 = 7680 bytes and minreq a quarter of it, 1920 bytes or 5 ms.
      attr.tlength = static_cast<uint32_t>(frames * frame_bytes);
      attr.minreq = static_cast<uint32_t>(frames * frame_bytes / 4);
      pa_stream_set_write_callback(s, &PulseStream::on_write, stream);
      pa_stream_set_underflow_callback(s, &PulseStream::on_underflow, stream);
      rc = pa_stream_connect_playback(s, info_.pa_name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.fragsize = static_cast<uint32_t>(frames * frame_bytes);
      pa_stream_set_read_callback(s, &PulseStream::on_read, stream);
      rc = pa_stream_connect_record(s, info_.pa_name.c_str(), &attr, flags);
    }
    if (rc < 0) return err(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx)));
    // Connecting has only begun by now. Waiting for READY lets a refusal, such as for a device
    // that has gone, come back as build()'s error. The lock is free during each wait, so
    // on_state() can run and wake it.
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st))
        return err(std::string("PulseAudio: ") + pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_wait(p.loop());
    }
    return owned;
  }

  DeviceInfo info_;
};

class PulseHost : public Host {
 public:
  DevicePtr default_output_device() override { return find_default(true); }
  DevicePtr default_input_device() override { return find_default(false); }
  Result<std::vector<DevicePtr>> devices() override {
    MV_TRY(auto infos, list_devices());
    std::vector<DevicePtr> out;
    for (auto& i : infos) out.push_back(std::make_shared<PulseDevice>(std::move(i)));
    return out;
  }
  MicStatus mic_status() override { return MicStatus::Authorized; }
  // No permission is asked for on this back end: done runs on the caller's thread before this
  // returns.
  void request_mic_access(std::function<void(bool)> done) override { done(true); }

 private:
  // Looks up the default's name in a fresh list, comparing the direction too. The two queries lock
  // separately, so a default that disappears between them matches nothing. Failures, a missing
  // server included, end as nullptr and their text is dropped.
  DevicePtr find_default(bool sink) {
    auto names = default_names();
    if (!names.ok()) return nullptr;
    const std::string& want = sink ? names->sink : names->source;
    if (want.empty()) return nullptr;
    auto infos = list_devices();
    if (!infos.ok()) return nullptr;
    for (auto& i : *infos)
      if (i.sink == sink && i.pa_name == want) return std::make_shared<PulseDevice>(i);
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace morvane::audio_io
