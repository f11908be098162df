// Compact JSON writing with the number text every answer uses: the shortest decimal text that
// reads back as the same value at its own width (f32 or f64), integral values keep ".0", large
// and small magnitudes switch to exponent form, and non-finite numbers become null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::json {

// Appends the number text of a finite value (callers handle non-finite values).
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
std::string f32_text(float v);
std::string f64_text(double v);

// Appends `s` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Appends [a,b,...] with null for non-finite elements.
void json_f32_array(std::string& out, std::span<const float> values);
// Appends the number, or null when absent or not finite.
void json_write_f32_or_null(std::string& out, std::optional<float> v);
void json_write_f64_or_null(std::string& out, std::optional<double> v);
// Appends one member `"key":number-or-null`, preceded by "," unless `first`.
void json_entry_opt_f64(std::string& out, bool first, std::string_view key,
                        std::optional<double> v);

// Streaming writer that tracks commas. Members are written in the order they are added.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool b);
  Writer& f32(float v);   // null when not finite
  Writer& f64(double v);  // null when not finite
  Writer& opt_f32(std::optional<float> v);
  Writer& opt_f64(std::optional<double> v);
  Writer& integer(int64_t v);
  Writer& uinteger(uint64_t v);
  Writer& string(std::string_view s);
  Writer& opt_string(const std::optional<std::string>& s);
  Writer& f32_array(std::span<const float> values);
  Writer& string_array(std::span<const std::string> values);
  // Inserts already-written JSON text as one value.
  Writer& raw(std::string_view json_text);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> first_;  // one flag per open container
  bool after_key_ = false;
};

}  // namespace morvane::json
