#include "app/path_guard.hpp"

#include <string>

#include "app/utf8.hpp"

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


std::string_view last_path_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  return last == ".." ? std::string_view() : last;
}

Status validate_file_path(std::string_view path, std::string_view kind,
                          std::span<const std::string_view> extensions) {
  MV_TRY_STATUS(validate_absolute_path(path));
  std::string_view name = last_path_name(path);
  size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string_view::npos || dot == 0 || !is_valid_utf8(name.substr(dot + 1)))
    return err(std::string(kind) + " file must have an extension");
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view allowed : extensions)
    if (ext == allowed) return {};
  return err(std::string(kind) + " file extension not allowed: ." + ext);
}

}  // namespace morvane
