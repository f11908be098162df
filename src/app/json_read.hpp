// Reading JSON arguments and request records with the mismatch texts the page has always seen
// ("invalid type: string \"x\", expected f64", "missing field `sourceId`", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/result.hpp"

namespace morvane::json {

using Value = nlohmann::json;

// Parses JSON text. With `refuse_duplicates`, an object holding one key twice is an error
// ("duplicate field `key`").
Result<Value> parse(std::string_view text, bool refuse_duplicates = false);

// Describes a JSON value the way mismatch texts name it: `string "abc"`, `integer `5``,
// `floating point `2.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);

// Value decoders; `expected` names the target in the error text.
Result<double> to_f64(const Value& v);
Result<float> to_f32(const Value& v);
Result<uint64_t> to_uint(const Value& v, std::string_view type_name = "usize",
                         uint64_t max = UINT64_MAX);
Result<int64_t> to_int(const Value& v, std::string_view type_name = "i64");
Result<bool> to_bool(const Value& v);
Result<std::string> to_string(const Value& v);
Result<std::vector<std::string>> to_strings(const Value& v);

// Reads the members of one request record (a JSON object). Missing required members answer
// "missing field `key`"; optional members treat null and absence alike; unknown members are
// ignored.
class Fields {
 public:
  static Result<Fields> of(const Value& v, std::string_view struct_name);

  const Value* find(std::string_view key) const;  // null when absent

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::optional<double>> opt_f64(std::string_view key) const;
  Result<double> f64_or(std::string_view key, double dflt) const;
  Result<float> f32(std::string_view key) const;
  Result<std::optional<float>> opt_f32(std::string_view key) const;
  Result<float> f32_or(std::string_view key, float dflt) const;
  Result<uint64_t> uint(std::string_view key, std::string_view type_name = "usize") const;
  Result<std::optional<uint64_t>> opt_uint(std::string_view key,
                                          std::string_view type_name = "usize") const;
  Result<bool> boolean(std::string_view key) const;
  Result<bool> bool_or(std::string_view key, bool dflt) const;
  Result<std::vector<std::string>> texts(std::string_view key) const;
  // The raw member; error when missing.
  Result<const Value*> member(std::string_view key) const;

 private:
  explicit Fields(const Value* obj) : obj_(obj) {}
  const Value* obj_;
};

}  // namespace morvane::json
