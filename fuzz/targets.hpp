// The fuzz targets: one function per reader of outside input, each taking any bytes. They are
// built into libFuzzer programs by scripts/fuzz.sh (clang) and replayed over the kept inputs of
// fuzz/corpus/ by the unit tests, so every input that once found a fault stays a test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvane::fuzz {

// The edit graph the page sends: JSON text read into the graph's records and compiled.
int edit_graph(const uint8_t* data, size_t size);
// What the update endpoint and the release tooling hand the updater: a release description, a
// minisign signature and its trusted comment, a public key setting.
int release(const uint8_t* data, size_t size);
// An imported audio file through the import's decode path, one target per decoder so that each
// run spends its time in one: a ".flac" file (libFLAC, on one thread and in pieces), a ".wav"
// file (the direct WAV path, and the general one for what it leaves), and anything else through
// FFmpeg, where the first byte picks the file's extension and the rest is the file.
int decode_flac(const uint8_t* data, size_t size);
int decode_wav(const uint8_t* data, size_t size);
int decode_general(const uint8_t* data, size_t size);
// What a local process sends the assistant endpoint before any body: the bytes go through the
// server's head parser and the checks of a complete head (challenge, Host, Origin, path, key,
// method, protocol version, content type, declared length). Aborts when a head without the key
// is admitted.
int mcp_head(const uint8_t* data, size_t size);

}  // namespace morvane::fuzz
