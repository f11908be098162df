#include "mcp_host/clients.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/fd_io.hpp"
#include "app/folders.hpp"
#include "app/threads.hpp"
#include "app/utf8.hpp"
#include "app_update/install.hpp"
#include "helper/src/config_edit.hpp"

extern char** environ;

namespace morvane::mcp_host {
namespace fs = std::filesystem;
namespace {

// White space at both ends, by Unicode's White_Space property.
std::string_view trim_unicode(std::string_view s) {
  auto space_at_start = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 9 && c <= 13)) return 1;
    static const char* wide[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                 "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const char* w : wide)
      if (t.substr(0, std::strlen(w)) == w) return std::strlen(w);
    if (t.size() >= 3 && t.substr(0, 2) == "\xe2\x80" && static_cast<unsigned char>(t[2]) >= 0x80 &&
        static_cast<unsigned char>(t[2]) <= 0x8a)
      return 3;
    return 0;
  };
  auto space_at_end = [&](std::string_view t) -> size_t {
    for (size_t n = 1; n <= 3 && n <= t.size(); ++n)
      if (space_at_start(t.substr(t.size() - n)) == n) return n;
    return 0;
  };
  while (size_t n = space_at_start(s)) s.remove_prefix(n);
  while (size_t n = space_at_end(s)) s.remove_suffix(n);
  return s;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

std::optional<fs::path> self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

fs::path stable_program_path(const fs::path& exe) {
  Result<fs::path> install = app_update::find_install_dir(exe);
  if (!install.ok()) return exe;
  std::error_code ec;
  fs::path real = fs::canonical(exe, ec);
  if (ec) return exe;
  fs::path rel = real.lexically_relative(*install);
  if (rel.empty() || rel.begin() == rel.end()) return exe;
  // <install>/<version>/<rest> is reached as <install>/current/<rest>.
  fs::path through = *install / app_update::kCurrentLink;
  for (auto it = std::next(rel.begin()); it != rel.end(); ++it) through /= *it;
  return regular_file(through) ? through : exe;
}

std::optional<fs::path> helper_path_for(const fs::path& exe) {
  fs::path candidate = exe.parent_path() / kHelperName;
  if (!regular_file(candidate)) return std::nullopt;
  return stable_program_path(candidate);
}

std::optional<fs::path> helper_path() {
  std::optional<fs::path> exe = self_exe();
  return exe ? helper_path_for(*exe) : std::nullopt;
}

bool temporary_location_for(const fs::path& exe) {
  std::string text = exe.string();
  if (text.rfind("/usr/", 0) == 0) return false;
  struct statvfs vfs {};
  if (::statvfs(exe.c_str(), &vfs) != 0) return false;
  return (vfs.f_flag & ST_RDONLY) != 0;
}

bool temporary_location() {
  std::optional<fs::path> exe = self_exe();
  return exe && temporary_location_for(*exe);
}

Result<std::string> client_flag(std::string_view id) {
  if (id == "codex" || id == "cursor" || id == "claude-code" || id == "claude-desktop") return "--" + std::string(id);
  return err("mcpErr.client");
}

Result<json::Value> run_helper_at(const fs::path& helper, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return err("mcpErr.helper");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).rfind("MORVANE_MCP_FROM_APP=", 0) != 0) env_text.emplace_back(*e);
  env_text.emplace_back("MORVANE_MCP_FROM_APP=1");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{helper.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return err("mcpErr.helper");
  }

  struct Output {
    std::mutex m;
    std::string text;
    bool ok = true;
  };
  auto output = std::make_shared<Output>();
  int read_fd = out[0];
  Result<std::thread> reader = spawn_thread("morvane-helper-out", [output, read_fd] {
    std::string text;
    bool ok = true;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(read_fd);
    std::lock_guard lk(output->m);
    output->text = std::move(text);
    output->ok = ok;
  });
  if (!reader.ok()) {
    ::close(read_fd);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err("mcpErr.helper");
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      reader->detach();
      return err("mcpErr.helper");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      reader->detach();
      return err("mcpErr.helperTimeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  reader->join();
  std::string text;
  {
    std::lock_guard lk(output->m);
    if (output->ok && is_valid_utf8(output->text)) text = std::move(output->text);
  }
  json::Value v = json::Value::parse(trim_unicode(text), nullptr, false);
  if (v.is_discarded()) return err("mcpErr.helper");
  return v;
}

Result<json::Value> run_client_helper(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::optional<fs::path> helper = helper_path();
  if (!helper) return err("mcpErr.noInstall");
  if (!args.empty() && args[0] == "install" && temporary_location()) return err("mcpErr.temporaryLocation");
  return run_helper_at(*helper, args, limit);
}

std::optional<fs::path> claude_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return fs::path(xdg) / "Claude";
  Result<fs::path> home = account_home_dir();
  if (!home.ok()) return std::nullopt;
  return *home / ".config" / "Claude";
}

Result<json::Value> add_to_claude_config(const fs::path& helper, const std::optional<std::string>& picked) {
  if (!picked) return json::Value{{"canceled", true}, {"ok", false}};
  fs::path folder{*picked};
  if (!folder.is_absolute()) return err("mcpErr.client");
  fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
  if (name != "Claude") return err("mcpErr.wrongFolder");
  fs::path file = folder / "claude_desktop_config.json";
  std::string text;
  {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec)) || ec) {
      std::optional<std::string> read = read_whole_file(file);
      if (!read) return err("mcpErr.storage");
      text = std::move(*read);
      if (!is_valid_utf8(text)) return err("mcpErr.storage");
    }
  }
  Result<std::string> edited = helper::edit_claude_config(text, lossy_utf8(helper.string()));
  if (!edited.ok()) return err("mcpErr.invalidConfig");
  if (!helper::replace_config_file(file, *edited).ok()) return err("mcpErr.storage");
  return json::Value{{"configPath", lossy_utf8(file.string())}, {"ok", true}, {"restartNeeded", true}};
}

}  // namespace morvane::mcp_host
