#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/folders.hpp"

#include "app/utf8.hpp"
#include "media/decode_internal.hpp"

namespace morvane::media {

Result<int> detail::open_audio_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Status detail::check_sample_rate(int64_t rate) {
  if (rate <= 0) return err("unknown sample rate");
  if (rate < kMinSampleRate || rate > kMaxSampleRate)
    return err("unsupported sample rate: " + std::to_string(rate) + " Hz");
  return {};
}

namespace {

// The text after the file name's last "." (not a leading one), or nothing.
std::string extension_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) ? ext : std::string();
}

bool is_flac_extension(const std::string& ext) {
  if (ext.size() != 4) return false;
  std::string lower;
  for (char ch : ext) lower += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return lower == "flac";
}

Result<detail::StreamInfo> run_decoder(const std::string& path, const std::string& ext,
                                       detail::SampleSink& sink, const DecodeControl& control) {
  std::optional<Result<detail::StreamInfo>> direct;
  if (!is_flac_extension(ext)) direct = detail::decode_wav_direct(path, sink, control);
  MV_TRY(detail::StreamInfo info,
         direct                    ? std::move(*direct)
         : is_flac_extension(ext) ? detail::decode_flac_stream(path, sink, control)
                                  : detail::decode_general_stream(path, ext, sink, control));
  sink.drain();
  if (sink.failure()) return err(*sink.failure());
  MV_TRY_STATUS(detail::check_sample_rate(info.sample_rate));
  if (info.channels == 0) info.channels = 1;
  if (info.samples < info.channels) return err("decoded zero audio frames");
  return info;
}

}  // namespace

Result<DecodedSource> decode_source(const std::string& path, const DecodeControl& control) {
  const std::string ext = extension_of(path);
  if (auto writer = PcmScratchWriter::create()) {
    detail::SampleSink sink(writer.get(), pcm_space_budget() / sizeof(float));
    // On an error the writer goes out of scope here and deletes its file.
    MV_TRY(detail::StreamInfo info, run_decoder(path, ext, sink, control));
    auto mapped = writer->finish(info.channels, info.sample_rate);
    if (mapped) {
      SourcePtr source = std::move(mapped).value();
      // Decoders that wrote the file themselves leave the peaks to be read from it.
      PeakOverview overview =
          info.overview  ? std::move(*info.overview)
          : sink.peaks() ? sink.peaks()->finish(source->samples())
                         : compute_peak_overview(source->samples(), info.channels,
                                                 detail::decode_threads());
      return DecodedSource{std::move(source), std::move(overview)};
    }
    std::fprintf(stderr, "[morvane] mmap scratch failed (%s); falling back to in-memory decode\n",
                 mapped.error().c_str());
  }
  std::vector<float> samples;
  detail::SampleSink sink(&samples, memory_budget() / sizeof(float));
  MV_TRY(detail::StreamInfo info, run_decoder(path, ext, sink, control));
  uint64_t frames = samples.size() / info.channels;
  PeakOverview overview = compute_peak_overview(samples, info.channels);
  SourcePtr source = write_pcm_scratch(std::move(samples), info.channels, info.sample_rate, frames);
  return DecodedSource{std::move(source), std::move(overview)};
}

Result<ProbeResult> probe_audio(const std::string& path) {
  const std::string ext = extension_of(path);
  MV_TRY(detail::ProbeInfo info, is_flac_extension(ext) ? detail::probe_flac_stream(path)
                                                          : detail::probe_general_stream(path));
  if (!info.frames) return err("unknown length");
  ProbeResult r;
  r.channels = std::max<uint64_t>(info.channels, 1);
  r.sample_rate = std::max<uint32_t>(info.sample_rate, 1);
  r.duration_sec = static_cast<double>(*info.frames) / static_cast<double>(r.sample_rate);
  return r;
}

}  // namespace morvane::media
