// UTF-8 checks for names that come from the file system.
#pragma once

#include <string>
#include <string_view>

namespace morvane {

bool is_valid_utf8(std::string_view s);
// `s` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace morvane
