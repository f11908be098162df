#include "transcribe/catalogue.hpp"

#include <sys/stat.h>

#include <mutex>

#include "app/folders.hpp"
#include "transcribe/catalogue_config.hpp"
#include "transcribe/model_digest.hpp"

namespace fs = std::filesystem;

namespace morvane::transcribe {
namespace {

std::string sv_url(const char* size) {
  return std::string(build_settings::kModelHost) + "/KBLab/kb-whisper-" + size +
         "/resolve/main/ggml-model-q5_0.bin";
}

std::string en_url(const char* file) {
  return std::string(build_settings::kModelHost) + "/" + build_settings::kEnglishRepo +
         "/resolve/main/" + file;
}

std::vector<SpeechModel> built_in() {
  using namespace build_settings;
  return {
      {"sv-small", "sv", "fast", sv_url("small"), "kb-whisper-small-q5_0.bin", kSha256SvSmall, "sv",
       90000000, 175, false},
      {"sv-medium", "sv", "balanced", sv_url("medium"), "kb-whisper-medium-q5_0.bin",
       kSha256SvMedium, "sv", 300000000, 540, true},
      {"sv-large", "sv", "best", sv_url("large"), "kb-whisper-large-q5_0.bin", kSha256SvLarge, "sv",
       700000000, 1080, false},
      {"en-base", "en", "fast", en_url("ggml-base.en.bin"), "ggml-base.en.bin", kSha256EnBase, "en",
       90000000, 148, false},
      {"en-small", "en", "balanced", en_url("ggml-small.en.bin"), "ggml-small.en.bin",
       kSha256EnSmall, "en", 300000000, 488, true},
      {"en-medium", "en", "best", en_url("ggml-medium.en.bin"), "ggml-medium.en.bin",
       kSha256EnMedium, "en", 900000000, 1530, false},
  };
}

struct Catalogue {
  std::mutex m;
  std::vector<SpeechModel> rows = built_in();
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

}  // namespace

std::vector<SpeechModel> speech_models() {
  Catalogue& c = catalogue();
  std::lock_guard lk(c.m);
  return c.rows;
}

void set_speech_models(std::vector<SpeechModel> rows) {
  Catalogue& c = catalogue();
  std::lock_guard lk(c.m);
  c.rows = rows.empty() ? built_in() : std::move(rows);
}

std::optional<SpeechModel> find_speech_model(const std::string& id) {
  Catalogue& c = catalogue();
  std::lock_guard lk(c.m);
  for (const SpeechModel& m : c.rows)
    if (m.id == id) return m;
  return std::nullopt;
}

Result<fs::path> models_dir() {
  MV_TRY(fs::path data, app_data_dir());
  return data / "models";
}

Result<fs::path> model_path(const SpeechModel& m) {
  MV_TRY(fs::path dir, models_dir());
  return dir / m.file;
}

fs::path part_path(const fs::path& model_file) {
  fs::path p = model_file;
  p.replace_extension(".part");
  return p;
}

uint64_t download_limit(const SpeechModel& m) {
  return static_cast<uint64_t>(m.approx_mb) * 1250000 + (1u << 20);
}

bool model_present(const std::string& id) {
  std::optional<SpeechModel> m = find_speech_model(id);
  if (!m) return false;
  Result<fs::path> path = model_path(*m);
  if (!path.ok()) return false;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) < m->min_bytes) return false;
  // A file whose digest is known to differ from the catalogue's is as good as absent, so the
  // page offers the download again.
  if (std::optional<ModelRecord> r = current_record(*path); r && !m->sha256.empty())
    return same_digest(r->sha256, m->sha256);
  return true;
}

}  // namespace morvane::transcribe
