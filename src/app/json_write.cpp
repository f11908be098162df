#include "app/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace morvane::json {
namespace {

// Formats the shortest round-trip digits the way the page and older answers expect: decimal
// notation within a width-dependent window, otherwise d.ddde-x / de-x with no "+" sign.
template <class F>
void append_number(std::string& out, F v, int max_kk, int min_kk_exclusive) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1, sci.data() + sci.size(), exp10);
  if (sci[epos + 1] == '+') std::from_chars(sci.data() + epos + 2, sci.data() + sci.size(), exp10);
  char digits[32];
  int length = 0;
  for (char c : mant)
    if (c != '.') digits[length++] = c;
  // Value = 0.d1d2...dn * 10^kk, i.e. kk is the decimal point position.
  int kk = exp10 + 1;
  int k = kk - length;  // exponent of the last digit
  if (neg) out += '-';
  if (0 <= k && kk <= max_kk) {
    out.append(digits, length);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_kk) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, length - kk);
  } else if (min_kk_exclusive < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, length);
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, length - 1);
    }
    out += 'e';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_f32(std::string& out, float v) { append_number(out, v, 13, -6); }
void append_f64(std::string& out, double v) { append_number(out, v, 16, -5); }

std::string f32_text(float v) {
  std::string s;
  if (std::isfinite(v)) append_f32(s, v); else s = "null";
  return s;
}
std::string f64_text(double v) {
  std::string s;
  if (std::isfinite(v)) append_f64(s, v); else s = "null";
  return s;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(s.data() + start, i - start);
    start = i + 1;
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

void json_f32_array(std::string& out, std::span<const float> values) {
  out += '[';
  bool first = true;
  for (float v : values) {
    if (!first) out += ',';
    first = false;
    if (std::isfinite(v)) append_f32(out, v); else out += "null";
  }
  out += ']';
}

void json_write_f32_or_null(std::string& out, std::optional<float> v) {
  if (v && std::isfinite(*v)) append_f32(out, *v); else out += "null";
}
void json_write_f64_or_null(std::string& out, std::optional<double> v) {
  if (v && std::isfinite(*v)) append_f64(out, *v); else out += "null";
}

void json_entry_opt_f64(std::string& out, bool first, std::string_view key,
                        std::optional<double> v) {
  if (!first) out += ',';
  append_string(out, key);
  out += ':';
  json_write_f64_or_null(out, v);
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}
Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::f32(float v) {
  before_value();
  json_write_f32_or_null(out_, v);
  return *this;
}
Writer& Writer::f64(double v) {
  before_value();
  json_write_f64_or_null(out_, v);
  return *this;
}
Writer& Writer::opt_f32(std::optional<float> v) {
  before_value();
  json_write_f32_or_null(out_, v);
  return *this;
}
Writer& Writer::opt_f64(std::optional<double> v) {
  before_value();
  json_write_f64_or_null(out_, v);
  return *this;
}
Writer& Writer::integer(int64_t v) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  return *this;
}
Writer& Writer::uinteger(uint64_t v) {
  before_value();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
  return *this;
}
Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}
Writer& Writer::opt_string(const std::optional<std::string>& s) {
  if (s) return string(*s);
  return null();
}
Writer& Writer::f32_array(std::span<const float> values) {
  before_value();
  json_f32_array(out_, values);
  return *this;
}
Writer& Writer::string_array(std::span<const std::string> values) {
  begin_array();
  for (const auto& s : values) string(s);
  return end_array();
}
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

}  // namespace morvane::json
