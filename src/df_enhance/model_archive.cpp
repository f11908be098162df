/*
 * Unpacks the in-memory model archive into its networks and settings text, then turns that text
 * into numbers. read_model_archive walks the tar entries once, keeps those whose file names it
 * knows and fails if a required one never appeared. Its config string is the input
 * parse_model_config expects, which collects the ini values into nested maps before converting
 * them. Problems are returned as error results with a message, and the two functions share no
 * state.
 */
#include "df_enhance/model_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <ini.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>

// Only the addresses of these two symbols matter: the archive is the bytes from the first up to,
// but not including, the second, so its length is their difference.
extern "C" const unsigned char morvane_dfn3_archive_begin[];
extern "C" const unsigned char morvane_dfn3_archive_end[];

namespace morvane::df_enhance {

std::span<const std::byte> embedded_model_archive() {
  return {reinterpret_cast<const std::byte*>(morvane_dfn3_archive_begin),
          static_cast<size_t>(morvane_dfn3_archive_end - morvane_dfn3_archive_begin)};
}

namespace {

// Cuts after the last slash, so "a/b/enc.onnx" gives "enc.onnx" and a name without a slash is
// returned whole. A null path becomes an empty string, which matches no known file.
std::string base_name(const char* path) {
  std::string p = path ? path : "";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

Result<ModelFiles> read_model_archive(std::span<const std::byte> archive) {
  if (archive.empty()) return err("the model archive is empty");
  // The deleter releases the reader on every return below, so the error paths need no cleanup of
  // their own.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                              archive_read_free);
  if (!a) return err("cannot create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return err(std::string("the model archive cannot be opened: ") + archive_error_string(a.get()));
  ModelFiles files;
  bool enc = false, erb = false, df = false, cfg = false;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so the walk goes on; other results than OK, WARN and
    // EOF end it with an error.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return err(std::string("the model archive is unreadable: ") + archive_error_string(a.get()));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string name = base_name(archive_entry_pathname(entry));
    std::vector<std::byte>* target = nullptr;
    std::string* text = nullptr;
    // Matching ignores the folder, so if two entries share a file name, the later one replaces the
    // contents of the earlier.
    if (name == "enc.onnx") {
      target = &files.enc;
      enc = true;
    } else if (name == "erb_dec.onnx") {
      target = &files.erb_dec;
      erb = true;
    } else if (name == "df_dec.onnx") {
      target = &files.df_dec;
      df = true;
    } else if (name == "config.ini") {
      text = &files.config;
      cfg = true;
    } else if (name == "version.txt") {
      // The optional is filled before the data is read, so an empty version.txt gives an empty
      // string rather than no value.
      files.version.emplace();
      text = &*files.version;
    } else {
      continue;
    }
    std::vector<std::byte> data;
    // The declared size only saves reallocations; the amount stored is what the read loop
    // delivers.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      data.reserve(static_cast<size_t>(archive_entry_size(entry)));
    std::byte buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0)
        return err("the model archive entry " + name +
                   " is unreadable: " + archive_error_string(a.get()));
      if (n == 0) break;
      data.insert(data.end(), buf, buf + n);
    }
    if (target)
      *target = std::move(data);
    else
      text->assign(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // The flags record that an entry was seen, not that it held data: a zero-length enc.onnx passes
  // here.
  if (!enc) return err("the model archive has no enc.onnx");
  if (!erb) return err("the model archive has no erb_dec.onnx");
  if (!df) return err("the model archive has no df_dec.onnx");
  if (!cfg) return err("the model archive has no config.ini");
  return files;
}

namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

int on_ini_value(void* user, const char* section, const char* name, const char* value) {
  (*static_cast<Sections*>(user))[section][name] = value;
  // A nonzero return tells the ini parser that the line was accepted; zero would be reported as an
  // error on that line.
  return 1;
}

}  // namespace

Result<ModelConfig> parse_model_config(const std::string& text) {
  Sections s;
  int line = ini_parse_string(text.c_str(), on_ini_value, &s);
  if (line != 0) return err("config.ini cannot be parsed (line " + std::to_string(line) + ")");
  auto find = [&](const std::string& key) -> const std::string* {
    // The fallback works per key, not per section. A key found in the first section is used even
    // if its value later proves malformed. The returned pointer refers into s.
    for (const char* sec : {"df", "deepfilternet"}) {
      auto it = s.find(sec);
      if (it == s.end()) continue;
      auto kv = it->second.find(key);
      if (kv != it->second.end()) return &kv->second;
    }
    return nullptr;
  };
  // Integers and floats alike: the whole value must read as the target's type.
  auto get_number = [&](const std::string& key, auto& out) -> Status {
    const std::string* v = find(key);
    if (!v) return err("config.ini has no " + key);
    // from_chars stops at the first character it cannot use, so the end check is what rejects
    // partial numbers: "0.5" read into an int stops at the dot and fails, as does "48k".
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (ec != std::errc() || p != v->data() + v->size())
      return err("config.ini has a malformed " + key + ": " + *v);
    return {};
  };
  ModelConfig c;
  if (auto it = s.find("train"); it != s.end() && it->second.count("model"))
    c.model = it->second.at("model");
  MV_TRY_STATUS(get_number("sr", c.sr));
  MV_TRY_STATUS(get_number("fft_size", c.fft_size));
  MV_TRY_STATUS(get_number("hop_size", c.hop_size));
  MV_TRY_STATUS(get_number("nb_erb", c.nb_erb));
  MV_TRY_STATUS(get_number("nb_df", c.nb_df));
  MV_TRY_STATUS(get_number("df_order", c.df_order));
  MV_TRY_STATUS(get_number("df_lookahead", c.df_lookahead));
  MV_TRY_STATUS(get_number("conv_lookahead", c.conv_lookahead));
  MV_TRY_STATUS(get_number("min_nb_erb_freqs", c.min_nb_erb_freqs));
  MV_TRY_STATUS(get_number("norm_tau", c.norm_tau));
  if (find("norm_alpha")) {
    // The optional stays empty when the key is absent, so callers can tell "not given" from zero.
    double a = 0.0;
    MV_TRY_STATUS(get_number("norm_alpha", a));
    c.norm_alpha = a;
  }
  // A missing limit keeps the default from the struct, but one that is present and malformed fails
  // the whole parse.
  if (find("lsnr_min")) MV_TRY_STATUS(get_number("lsnr_min", c.lsnr_min));
  if (find("lsnr_max")) MV_TRY_STATUS(get_number("lsnr_max", c.lsnr_max));
  return c;
}

}  // namespace morvane::df_enhance
