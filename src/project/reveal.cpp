// Revealing a file in the file manager. The freedesktop call
// org.freedesktop.FileManager1.ShowItems selects the file in a file-manager window; it runs on a
// short-lived thread because activating the file manager can take seconds. Where there is no
// session bus or no file manager answers, the parent folder is opened with the system's default
// handler on the main thread.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/path_guard.hpp"
#include "app/shell.hpp"
#include "app/threads.hpp"
#include "project/files.hpp"

#ifdef MORVANE_HAVE_GIO
#include <gio/gio.h>
#endif

namespace fs = std::filesystem;

namespace morvane::project {
namespace {

#ifdef MORVANE_HAVE_GIO
// The session bus address from the environment or the usual per-user socket. GIO's own lookup
// may launch a bus through X11, which a reveal must never do.
std::string session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && env[0] != '\0') return env;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/') {
    std::string sock = std::string(run) + "/bus";
    struct stat st;
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(sock.c_str());
      std::string addr = std::string("unix:path=") + escaped;
      g_free(escaped);
      return addr;
    }
  }
  return {};
}

bool show_items_over_dbus(const std::string& uri) {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn) {
    g_clear_error(&error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return ok;
}
#endif

std::string parent_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

void open_parent(const std::shared_ptr<Shell>& shell, const std::string& path) {
  std::string uri = file_uri(parent_folder(path));
  shell->post_to_main_thread([shell, uri] {
    Status s = shell->open_uri(uri);
    if (!s.ok()) std::fprintf(stderr, "[morvane] could not open folder: %s\n", s.error().c_str());
  });
}

Status reveal_in_file_manager(const std::string& path, const std::shared_ptr<Shell>& shell) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return err("file does not exist");
#ifdef MORVANE_HAVE_GIO
  auto started = spawn_thread("morvane-reveal", [path, shell] {
    if (!show_items_over_dbus(file_uri(path))) open_parent(shell, path);
  });
  if (!started.ok()) return std::move(started).take_error();
  started.value().detach();
#else
  open_parent(shell, path);
#endif
  return {};
}

}  // namespace

Status show_in_folder(std::string_view path, const std::shared_ptr<Shell>& shell) {
  MV_TRY_STATUS(validate_absolute_path(path));
  return reveal_in_file_manager(std::string(path), shell);
}

Status reveal_save_backup(std::string_view path, const std::shared_ptr<Shell>& shell) {
  MV_TRY_STATUS(validate_project_path(path));
  MV_TRY(fs::path recovery, recovery_dir());
  fs::path backup = backup_file_name(recovery, fs::path(std::string(path)));
  return reveal_in_file_manager(backup.native(), shell);
}

}  // namespace morvane::project
