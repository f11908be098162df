/*
 * Moves one thread to real-time scheduling by trying two ways in turn. When built with GLib's
 * D-Bus client, make_thread_realtime() first reads RealtimeKit's limits, fits the request and the
 * process to them and asks for the thread; failing that, it asks the kernel directly. The reasons
 * for failure are gathered in RealtimeResult::why, which describe() turns into a log line.
 * prepare_realtime_requests() belongs before the first request, since later ones share the bus
 * connection it opens.
 */
#include "audio_io/realtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef MORVANE_HAVE_GIO
#include <gio/gio.h>
#endif

namespace morvane::audio_io {
namespace {

#ifdef MORVANE_HAVE_GIO
constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kBusTimeoutMs = 1000;

// Consumes the error: e is freed here and must not be read afterwards.
std::string take_error(GError* e) {
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// A property of RealtimeKit's own interface, or nullptr.
GVariant* rtkit_property(GDBusConnection* bus, const char* name, std::string& why) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &e);
  if (!reply) {
    why = take_error(e);
    return nullptr;
  }
  GVariant* value = nullptr;
  // The reply wraps the property in a variant. The unpacked value is a reference of its own, which
  // outlives reply and is the caller's to release.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Asks RealtimeKit to make thread `tid` real-time; the priority granted, or 0 with `why`.
int rtkit_make_realtime(pid_t tid, int priority, std::string& why) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
  if (!bus) {
    why = "no system bus (" + take_error(e) + ")";
    return 0;
  }
  int granted = 0;
  // Without both of the service's limits no request is made, and granted stays 0 with the reason
  // in why. Asking for 9 under a maximum of 20 keeps 9; asking for 30 gives 20.
  if (GVariant* max = rtkit_property(bus, "MaxRealtimePriority", why)) {
    if (g_variant_is_of_type(max, G_VARIANT_TYPE_INT32))
      priority = std::clamp(priority, 1, std::max(1, static_cast<int>(g_variant_get_int32(max))));
    g_variant_unref(max);
    // RealtimeKit refuses processes that could run unbounded: it wants RLIMIT_RTTIME set no
    // higher than its own limit.
    if (GVariant* rttime = rtkit_property(bus, "RTTimeUSecMax", why)) {
      if (g_variant_is_of_type(rttime, G_VARIANT_TYPE_INT64)) {
        const auto usec = static_cast<rlim_t>(std::max<gint64>(g_variant_get_int64(rttime), 1));
        // The limit is the CPU time, in microseconds, that a real-time thread may use without a
        // blocking system call, and it holds for the whole process. It is lowered but not raised:
        // with a service limit of 200000, a hard limit of 100000 stays. An ordinary process cannot
        // undo the lowering.
        rlimit current{};
        if (getrlimit(RLIMIT_RTTIME, &current) == 0 &&
            (current.rlim_max == RLIM_INFINITY || current.rlim_max > usec)) {
          rlimit lim{usec, usec};
          setrlimit(RLIMIT_RTTIME, &lim);
        }
      }
      g_variant_unref(rttime);
      // GLib needs e to be null on entry, and it still is: the one earlier call that took it
      // succeeded.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtime",
          g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(priority)),
          nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &e);
      if (reply) {
        g_variant_unref(reply);
        // The reply carries no priority, so the clamped figure that was asked for is reported.
        granted = priority;
      } else {
        why = "RealtimeKit refused (" + take_error(e) + ")";
      }
    }
  }
  // Drops this call's reference only; the connection is shared, and the reference kept by
  // prepare_realtime_requests() holds it open.
  g_object_unref(bus);
  return granted;
}
#endif

}  // namespace

RealtimeResult make_thread_realtime(pid_t tid, int priority) {
  RealtimeResult r;
#ifdef MORVANE_HAVE_GIO
  std::string rtkit_why;
  if (int got = rtkit_make_realtime(tid, priority, rtkit_why); got > 0) {
    r.grant = RealtimeGrant::Rtkit;
    r.priority = got;
    return r;
  }
  r.why = rtkit_why + "; ";
#else
  r.why = "built without D-Bus; ";
#endif
  // The kernel rejects a priority outside SCHED_FIFO's range (1 to 99 on Linux), so it is clamped
  // first.
  sched_param param{};
  param.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO),
                                    sched_get_priority_max(SCHED_FIFO));
  // Linux schedules threads by their kernel id.
  if (sched_setscheduler(tid, SCHED_FIFO, &param) != 0) {
    r.why += std::string("SCHED_FIFO not permitted (") + std::strerror(errno) + ")";
    return r;
  }
  r.grant = RealtimeGrant::Fifo;
  r.priority = param.sched_priority;
  // A grant leaves why empty whichever way it came; reasons reach the caller only with Normal.
  r.why.clear();
  return r;
}

void prepare_realtime_requests() {
#ifdef MORVANE_HAVE_GIO
  static std::once_flag once;
  std::call_once(once, [] {
    for (GType t : {G_TYPE_CANCELLABLE, G_TYPE_TASK, G_TYPE_INET_ADDRESS, G_TYPE_SOCKET_ADDRESS,
                    G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_UNIX_SOCKET_ADDRESS, G_TYPE_SOCKET,
                    G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION, G_TYPE_UNIX_CONNECTION,
                    G_TYPE_IO_STREAM, G_TYPE_CREDENTIALS, G_TYPE_UNIX_FD_LIST, G_TYPE_DBUS_MESSAGE,
                    G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_AUTH_OBSERVER})
      g_type_ensure(t);
    // Kept for the life of the process: later requests share this connection. Where there is
    // no system bus the attempt still sets up the types it needs and fails at once.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    (void)bus;
  });
#endif
}

RealtimeResult make_current_thread_realtime(int priority) {
  return make_thread_realtime(static_cast<pid_t>(syscall(SYS_gettid)), priority);
}

std::string describe(const RealtimeResult& r) {
  switch (r.grant) {
    case RealtimeGrant::Rtkit:
      return "real-time priority " + std::to_string(r.priority) + " through RealtimeKit";
    case RealtimeGrant::Fifo:
      return "real-time priority " + std::to_string(r.priority) + " through SCHED_FIFO";
    case RealtimeGrant::Normal: break;
  }
  // Here why joins the reasons of both attempts, as in "no system bus (...); SCHED_FIFO not
  // permitted (...)".
  return "normal priority: " + r.why;
}

}  // namespace morvane::audio_io
