// The command surface: invocations from the page, the table of named commands, argument
// decoding with the page-visible error texts, and the three ways a command runs.
//
// A module registers its commands from its own commands.cpp:
//   void register_commands(CommandTable& t) {
//     t.add({"clip_peak", Mode::Main, [](Call& c) -> Result<std::string> { ... }});
//   }
// A body decodes its arguments with `c.args`, finds shared state with `c.state<T>()`, and
// answers JSON text (json::Writer) or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/json_read.hpp"
#include "app/result.hpp"
#include "app/shell.hpp"
#include "app/state_registry.hpp"

namespace morvane {

// The answer slot of one invocation; answered exactly once, from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string error) = 0;
};

// What the shell hands every command: the shared states and the shell's services.
struct Context {
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<Shell> shell;
};

struct Invocation {
  std::string name;
  json::Value args;  // a JSON object of named arguments
  std::shared_ptr<Responder> answer;
};

// A job's progress channel, owned by the job and usable from any thread.
struct Channel {
  uint32_t id = 0;
  std::shared_ptr<Shell> shell;
  bool send(std::string message_json) const;
};

// Decodes named arguments in declaration order with the texts the page knows.
class Args {
 public:
  Args(std::string_view command, const json::Value& obj) : cmd_(command), obj_(&obj) {}
  // Over arguments that the command may take apart (the dispatcher's own invocation).
  Args(std::string_view command, json::Value& obj) : cmd_(command), obj_(&obj), mut_(&obj) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<float> number_f32(std::string_view key) const;
  Result<std::optional<float>> opt_number_f32(std::string_view key) const;
  Result<uint64_t> integer(std::string_view key, std::string_view type_name = "usize",
                           uint64_t max = UINT64_MAX) const;
  Result<std::optional<uint64_t>> opt_integer(std::string_view key,
                                              std::string_view type_name = "usize") const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // A value of kind "any": passed on unchanged (null when absent for optional use).
  Result<const json::Value*> any(std::string_view key) const;
  // A request record decoded by `decode`; its error text gets the argument prefix.
  template <class T, class F>
  Result<T> record(std::string_view key, F&& decode) const {
    MV_TRY(const json::Value* v, required(key));
    Result<T> r = decode(*v);
    if (!r.ok()) return wrap(key, r.error());
    return r;
  }
  // A progress channel ("__CHANNEL__:N").
  Result<Channel> channel(std::string_view key, std::shared_ptr<Shell> shell) const;

  // Moves a required argument out of the invocation (a copy when the arguments are read-only),
  // for a command that consumes a large argument tree. Missing: the text of the other required
  // readers.
  Result<json::Value> take(std::string_view key);

  std::string_view command() const { return cmd_; }
  Error wrap(std::string_view key, std::string_view reason) const;

 private:
  Result<const json::Value*> required(std::string_view key) const;
  const json::Value* optional(std::string_view key) const;
  std::string_view cmd_;
  const json::Value* obj_;
  json::Value* mut_ = nullptr;
};

// One running command: its name, arguments and context.
struct Call {
  std::string_view name;
  Args args;
  Context& ctx;

  // The managed state of type T; error text when it was never registered.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view field = "state") const {
    auto s = ctx.states ? ctx.states->get<T>() : nullptr;
    if (!s)
      return err("state not managed for field `" + std::string(field) + "` on command `" +
                 std::string(name) + "`. You must call `.manage()` before using this command");
    return s;
  }
};

enum class Mode { Main, Task, Job };

using Handler = std::function<Result<std::string>(Call&)>;

struct CommandDef {
  std::string name;
  Mode mode = Mode::Main;
  Handler run;
  // Jobs: the text put before the reason when the worker fails ("import task failed: ").
  // Empty means the reason alone.
  std::string failure_prefix;
};

class CommandTable {
 public:
  void add(CommandDef def);
  // Exact, case-sensitive match; allocates nothing.
  const CommandDef* find(std::string_view name) const;
  size_t size() const { return defs_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandDef, Hash, std::equal_to<>> defs_;
};

// Runs one invocation. Returns false (and leaves the answer slot untouched) only for an unknown
// command name; the shell then answers "Command {name} not found". Every other outcome is
// answered through the slot: at once for main commands, later for tasks and jobs.
bool invoke_handler(const CommandTable& table, Invocation inv, Context ctx);

// The shell's answer for a name `invoke_handler` did not handle.
std::string command_not_found(std::string_view name);

}  // namespace morvane
