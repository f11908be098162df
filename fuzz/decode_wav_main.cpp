// libFuzzer entry of the decode_wav fuzz target.
#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return morvane::fuzz::decode_wav(data, size);
}
