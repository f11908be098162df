// libFuzzer entry of the assistant endpoint's request-head target.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvane::fuzz::mcp_head(data, size);
}
