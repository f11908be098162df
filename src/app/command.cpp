#include "app/command.hpp"

#include <charconv>
#include <exception>

#include "app/panic.hpp"
#include "app/runtime.hpp"

namespace morvane {

bool Channel::send(std::string message_json) const {
  if (!shell) return false;
  return shell->send_channel(id, std::move(message_json));
}

Error Args::wrap(std::string_view key, std::string_view reason) const {
  return err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) +
             "`: " + std::string(reason));
}

const json::Value* Args::optional(std::string_view key) const {
  if (!obj_->is_object()) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const json::Value*> Args::required(std::string_view key) const {
  if (obj_->is_object()) {
    auto it = obj_->find(key);
    if (it != obj_->end()) return &*it;
  }
  return wrap(key, "command " + std::string(cmd_) + " missing required key " + std::string(key));
}

template <class T>
static Result<T> wrap_result(const Args& a, std::string_view key, Result<T> r) {
  if (!r.ok()) return a.wrap(key, r.error());
  return r;
}

Result<std::string> Args::text(std::string_view key) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_string(*v));
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<std::string>{};
  MV_TRY(std::string s, wrap_result(*this, key, json::to_string(*v)));
  return std::optional<std::string>(std::move(s));
}

Result<double> Args::number(std::string_view key) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_f64(*v));
}

Result<std::optional<double>> Args::opt_number(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<double>{};
  MV_TRY(double d, wrap_result(*this, key, json::to_f64(*v)));
  return std::optional<double>(d);
}

Result<float> Args::number_f32(std::string_view key) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_f32(*v));
}

Result<std::optional<float>> Args::opt_number_f32(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<float>{};
  MV_TRY(float f, wrap_result(*this, key, json::to_f32(*v)));
  return std::optional<float>(f);
}

Result<uint64_t> Args::integer(std::string_view key, std::string_view type_name,
                               uint64_t max) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_uint(*v, type_name, max));
}

Result<std::optional<uint64_t>> Args::opt_integer(std::string_view key,
                                                  std::string_view type_name) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<uint64_t>{};
  MV_TRY(uint64_t u, wrap_result(*this, key, json::to_uint(*v, type_name)));
  return std::optional<uint64_t>(u);
}

Result<bool> Args::boolean(std::string_view key) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_bool(*v));
}

Result<std::optional<bool>> Args::opt_boolean(std::string_view key) const {
  const json::Value* v = optional(key);
  if (!v) return std::optional<bool>{};
  MV_TRY(bool b, wrap_result(*this, key, json::to_bool(*v)));
  return std::optional<bool>(b);
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
  MV_TRY(const json::Value* v, required(key));
  return wrap_result(*this, key, json::to_strings(*v));
}

Result<const json::Value*> Args::any(std::string_view key) const { return required(key); }

Result<json::Value> Args::take(std::string_view key) {
  MV_TRY(const json::Value* v, required(key));
  if (!mut_) return *v;
  return std::move(*mut_->find(key));  // present: required() found it
}

Result<Channel> Args::channel(std::string_view key, std::shared_ptr<Shell> shell) const {
  MV_TRY(const json::Value* v, required(key));
  MV_TRY(std::string s, wrap_result(*this, key, json::to_string(*v)));
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  uint32_t id = 0;
  bool ok = s.size() > kPrefix.size() && s.compare(0, kPrefix.size(), kPrefix) == 0;
  if (ok) {
    const char* b = s.data() + kPrefix.size();
    const char* e = s.data() + s.size();
    auto r = std::from_chars(b, e, id);
    ok = r.ec == std::errc() && r.ptr == e;
  }
  if (!ok)
    return err("invalid channel value `" + s +
               "`, expected a string in the `__CHANNEL__:ID` format");
  return Channel{id, std::move(shell)};
}

void CommandTable::add(CommandDef def) {
  std::string name = def.name;
  defs_.insert_or_assign(std::move(name), std::move(def));
}

const CommandDef* CommandTable::find(std::string_view name) const {
  auto it = defs_.find(name);
  return it == defs_.end() ? nullptr : &it->second;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

void answer(Responder& slot, Result<std::string> r) {
  if (r.ok())
    slot.resolve(std::move(r).value());
  else
    slot.reject(r.error());
}

Result<std::string> run_body(const CommandDef& def, Invocation& inv, Context& ctx) {
  Call call{def.name, Args(def.name, inv.args), ctx};
  return def.run(call);
}

// A job's worker failed: the work raised a panic or another exception.
std::string worker_failure(const CommandDef& def, std::string reason) {
  return def.failure_prefix + reason;
}

}  // namespace

bool invoke_handler(const CommandTable& table, Invocation inv, Context ctx) {
  const CommandDef* def = table.find(inv.name);
  if (!def) return false;
  switch (def->mode) {
    case Mode::Main: {
      Result<std::string> r = err("");
      try {
        r = run_body(*def, inv, ctx);
      } catch (const std::exception& e) {
        r = err(e.what());
      }
      answer(*inv.answer, std::move(r));
      break;
    }
    case Mode::Task:
      spawn_task([def, inv = std::move(inv), ctx = std::move(ctx)]() mutable {
        Result<std::string> r = err("");
        try {
          r = run_body(*def, inv, ctx);
        } catch (const std::exception& e) {
          r = err(std::string("task panicked: ") + e.what());
        }
        answer(*inv.answer, std::move(r));
      });
      break;
    case Mode::Job:
      spawn_task([def, inv = std::move(inv), ctx = std::move(ctx)]() mutable {
        // The task hands the whole body to the blocking pool and returns its thread at once.
        spawn_blocking([def, inv = std::move(inv), ctx = std::move(ctx)]() mutable {
          Result<std::string> r = err("");
          try {
            r = run_body(*def, inv, ctx);
          } catch (const PanicError& e) {
            r = err(worker_failure(*def, std::string("panicked: ") + e.what()));
          } catch (const std::exception& e) {
            report_panic(PanicInfo{e.what(), "<unknown>", 0, 0});
            r = err(worker_failure(*def, std::string("panicked: ") + e.what()));
          }
          answer(*inv.answer, std::move(r));
        });
      });
      break;
  }
  return true;
}

}  // namespace morvane
