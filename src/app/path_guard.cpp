#include "app/path_guard.hpp"

#include <string>

namespace morvane {

Status validate_absolute_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return err("invalid path");
  if (path[0] != '/') return err("path must be absolute");
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (path.substr(i, j - i) == "..") return err("path traversal is not allowed");
    i = j;
  }
  return {};
}

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

Status validate_file_path(std::string_view path, std::string_view kind,
                          std::span<const std::string_view> extensions) {
  MV_TRY_STATUS(validate_absolute_path(path));
  // Last non-empty, non-"." component.
  std::string_view name;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") name = comp;
    i = j;
  }
  size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string_view::npos || dot == 0 || !valid_utf8(name.substr(dot + 1)))
    return err(std::string(kind) + " file must have an extension");
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view allowed : extensions)
    if (ext == allowed) return {};
  return err(std::string(kind) + " file extension not allowed: ." + ext);
}

}  // namespace morvane
