// The SHA-256 of a model file and the record of it kept beside the model.
//
// A download checks the digest of the bytes on disk (after they were synced) against the
// catalogue before it moves the file into place, and then leaves a record "<file>.sha256"
// that names the digest together with the file's size and modification time. The record is a
// cache of the verified digest: while the file keeps that size and time the digest need not be
// computed again, so loading a model costs one small read. A file without a record, or one whose
// size or time has changed since, is hashed again before it is loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/result.hpp"
#include "transcribe/catalogue.hpp"

namespace morvane::transcribe {

struct ModelRecord {
  std::string sha256;  // lower-case hexadecimal
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// "<file>.sha256" beside the model file.
std::filesystem::path record_path(const std::filesystem::path& model_file);

// Equal digests in hexadecimal, ignoring ASCII letter case.
bool same_digest(const std::string& a, const std::string& b);

// The SHA-256 of everything in the open file `fd`, read from its start, in lower-case hex.
// `cancelled` is polled between chunks; a cancellation answers "cancelled". Any thread but the
// real-time ones; blocks.
Result<std::string> fd_sha256(int fd, const std::function<bool()>& cancelled = {});

// Writes the record of the model file `model_file` (whose size and time are taken from the open
// descriptor `fd`) under a temporary name and renames it into place.
Status write_model_record(const std::filesystem::path& model_file, int fd, const std::string& sha256);

// The record of `model_file` when it exists, can be read and still describes the file as it is
// now (same size and modification time); otherwise none.
std::optional<ModelRecord> current_record(const std::filesystem::path& model_file);

// Opens the model file for reading, without waiting (a pipe under its name answers at once):
// the descriptor of a regular file, else "model_missing". The caller closes it.
Result<int> open_model_file(const std::filesystem::path& model_file);

// Checks the open model file `fd` (of the file at `model_file`) against the row's digest before
// the same descriptor is loaded: through a current record, or by hashing it and recording the
// result. A difference answers "model_checksum_mismatch: expected <row's digest>, got <file's
// digest>".
Status verify_model_fd(const SpeechModel& row, const std::filesystem::path& model_file, int fd,
                       const std::function<bool()>& cancelled = {});

// Checks the model file against the row's digest before it is loaded: through a current record,
// or by hashing the file and recording the result. A difference answers
// "model_checksum_mismatch: expected <row's digest>, got <file's digest>".
Status verify_model_file(const SpeechModel& row, const std::filesystem::path& model_file,
                         const std::function<bool()>& cancelled = {});

}  // namespace morvane::transcribe
