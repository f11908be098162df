// libFuzzer entry of the decode_flac fuzz target.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvane::fuzz::decode_flac(data, size);
}
