// The catalogue of speech models: six whisper-format model files (three Swedish, three English,
// each in three sizes) that are downloaded on demand into the data folder's "models" folder.
// The host of the model site, the English repository and the six SHA-256 digests are build
// settings. Tests and the end-to-end program replace the catalogue with `set_speech_models`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::transcribe {

struct SpeechModel {
  std::string id;        // "sv-medium"
  std::string lang;      // shown to the user: "sv" or "en"
  std::string tier;      // "fast", "balanced" or "best"
  std::string url;       // where the file is downloaded from
  std::string file;      // its name in the models folder
  std::string sha256;    // expected digest, hexadecimal (either case); empty: not configured
  std::string language;  // handed to the recogniser
  uint64_t min_bytes = 0;  // a smaller file does not count as present
  uint32_t approx_mb = 0;
  bool recommended = false;
};

// The catalogue in listing order. Any thread.
std::vector<SpeechModel> speech_models();
// Replaces the catalogue (tests and the end-to-end program); an empty list restores the build's.
void set_speech_models(std::vector<SpeechModel> rows);
// The row whose id equals `id` exactly.
std::optional<SpeechModel> find_speech_model(const std::string& id);

// The data folder's "models" folder (not created).
Result<std::filesystem::path> models_dir();
// The row's file in the models folder, and the file a download writes first (extension ".part").
Result<std::filesystem::path> model_path(const SpeechModel& m);
std::filesystem::path part_path(const std::filesystem::path& model_file);
// The most bytes a download of the row may bring: its approximate size and a quarter more, plus
// 1 MiB, so a site that keeps sending cannot fill the disk.
uint64_t download_limit(const SpeechModel& m);
// True when the id is in the catalogue, its file (links followed) holds at least `min_bytes`
// bytes and its recorded digest, when a current record exists, is the catalogue's. Any error
// counts as absent.
bool model_present(const std::string& id);

}  // namespace morvane::transcribe
