#include "transcribe/model_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "app/folders.hpp"

namespace morvane::transcribe {
namespace {

constexpr uint32_t kMagic = 0x67676D6C;
constexpr int64_t kMaxState = 8192;
constexpr int64_t kMaxLayers = 64;
constexpr int64_t kMaxNameLen = 256;
constexpr int64_t kMaxTokenLen = 1024;

// Reads little-endian values from the file's bytes, never past the end.
class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& b) : b_(b) {}
  bool at_end() const { return pos_ == b_.size(); }
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool i32(int32_t& v) {
    if (left() < 4) return false;
    std::memcpy(&v, b_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool skip(size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* here() const { return b_.data() + pos_; }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

size_t type_block_elems(TensorType t) { return t == TensorType::Q5_0 ? 32 : 1; }
size_t type_block_bytes(TensorType t) {
  switch (t) {
    case TensorType::F32:
      return 4;
    case TensorType::F16:
      return 2;
    case TensorType::Q5_0:
      return 22;
  }
  return 0;
}

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// What a tensor must look like: its extents (ne order) and whether it is a weight matrix
// (any supported type) or a vector kept in f32.
struct Expect {
  std::vector<int64_t> ne;
  TensorView* view = nullptr;
  std::vector<float>* values = nullptr;
};

}  // namespace

size_t TensorView::row_bytes() const {
  return static_cast<size_t>(ne[0]) / type_block_elems(type) * type_block_bytes(type);
}

float f16_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      do {
        ++e;
        man <<= 1;
      } while ((man & 0x400) == 0);
      bits = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((man & 0x3FF) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000 | (man << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void dequantize_row(const TensorView& t, int64_t row, float* out) {
  const int64_t n = t.ne[0];
  const uint8_t* p = t.data + static_cast<size_t>(row) * t.row_bytes();
  switch (t.type) {
    case TensorType::F32:
      std::memcpy(out, p, static_cast<size_t>(n) * 4);
      break;
    case TensorType::F16:
      for (int64_t i = 0; i < n; ++i) out[i] = f16_to_f32(read_u16(p + 2 * i));
      break;
    case TensorType::Q5_0:
      for (int64_t b = 0; b < n / 32; ++b, p += 22, out += 32) {
        const float d = f16_to_f32(read_u16(p));
        uint32_t qh;
        std::memcpy(&qh, p + 2, 4);
        const uint8_t* qs = p + 6;
        for (int j = 0; j < 16; ++j) {
          const int lo = (qs[j] & 0x0F) | static_cast<int>(((qh >> j) & 1u) << 4);
          const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
          out[j] = static_cast<float>(lo - 16) * d;
          out[j + 16] = static_cast<float>(hi - 16) * d;
        }
      }
      break;
  }
}

std::vector<float> dequantize(const TensorView& t) {
  std::vector<float> out(static_cast<size_t>(t.size()));
  for (int64_t r = 0; r < t.rows(); ++r) dequantize_row(t, r, out.data() + r * t.ne[0]);
  return out;
}

Specials specials_for(int32_t n_vocab) {
  Specials s;
  s.n_vocab = n_vocab;
  s.multilingual = n_vocab >= 51865;
  s.eot = s.multilingual ? 50257 : 50256;
  s.sot = s.eot + 1;
  s.n_languages = n_vocab - 51765 - (s.multilingual ? 1 : 0);
  s.translate = s.sot + 1 + s.n_languages;
  s.transcribe = s.translate + 1;
  s.solm = s.translate + 2;
  s.prev = s.translate + 3;
  s.nosp = s.translate + 4;
  s.notimestamps = s.translate + 5;
  s.beg = s.translate + 6;
  return s;
}

int32_t language_token(const Specials& s, const std::string& language) {
  // The recogniser's language order begins "en", "zh", "de", ..., with Swedish 15th.
  int index = language == "en" ? 0 : language == "sv" ? 14 : -1;
  if (index < 0 || index >= s.n_languages) return -1;
  return s.sot + 1 + index;
}

std::string WhisperModel::token_text(int32_t id) const {
  if (id >= 0 && static_cast<size_t>(id) < vocab.size()) return vocab[static_cast<size_t>(id)];
  if (id > sp.beg) return "[_TT_" + std::to_string(id - sp.beg) + "]";
  if (id == sp.eot) return "[_EOT_]";
  if (id == sp.sot) return "[_SOT_]";
  if (id == sp.translate) return "[_TRANSLATE_]";
  if (id == sp.transcribe) return "[_TRANSCRIBE_]";
  if (id == sp.solm) return "[_SOLM_]";
  if (id == sp.prev) return "[_PREV_]";
  if (id == sp.nosp) return "[_NOSP_]";
  if (id == sp.notimestamps) return "[_NOT_]";
  if (id == sp.beg) return "[_BEG_]";
  if (id > sp.sot && id <= sp.sot + sp.n_languages) {
    int index = id - sp.sot - 1;
    return std::string("[_LANG_") + (index == 0 ? "en" : index == 14 ? "sv" : std::to_string(index)) +
           "]";
  }
  return "[_extra_token_" + std::to_string(id) + "]";
}

Result<std::unique_ptr<WhisperModel>> load_model(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err("cannot open " + path.string() + ": " + os_error_text(errno));
  auto model = load_model_fd(fd);
  ::close(fd);
  if (!model.ok() && model.error() == "not a regular file") return err("not a regular file: " + path.string());
  return model;
}

Result<std::unique_ptr<WhisperModel>> load_model_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err("not a regular file");
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return err("not enough memory for a file of " + std::to_string(st.st_size) + " bytes");
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return err(r == 0 ? "the file shrank while it was read" : "read: " + os_error_text(errno));
    done += static_cast<size_t>(r);
  }
  return load_model_bytes(std::move(bytes));
}

Result<std::unique_ptr<WhisperModel>> load_model_bytes(std::vector<uint8_t> bytes) {
  auto m = std::make_unique<WhisperModel>();
  m->bytes = std::move(bytes);
  Cursor c(m->bytes);
  int32_t magic = 0;
  if (!c.i32(magic) || static_cast<uint32_t>(magic) != kMagic) return err("bad magic");
  HParams& hp = m->hp;
  for (int32_t* f : {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head,
                     &hp.n_audio_layer, &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head,
                     &hp.n_text_layer, &hp.n_mels, &hp.ftype})
    if (!c.i32(*f)) return err("file ends inside the header");

  if (hp.n_vocab < 51864 || hp.n_vocab > (1 << 20))
    return err("unsupported vocabulary size " + std::to_string(hp.n_vocab));
  if (hp.n_audio_ctx != 1500)
    return err("unsupported audio context " + std::to_string(hp.n_audio_ctx));
  if (hp.n_text_ctx < 16 || hp.n_text_ctx > 4096)
    return err("unsupported text context " + std::to_string(hp.n_text_ctx));
  if (hp.n_audio_state <= 0 || hp.n_audio_state > kMaxState || hp.n_text_state != hp.n_audio_state)
    return err("unsupported model width " + std::to_string(hp.n_audio_state) + "/" +
               std::to_string(hp.n_text_state));
  if (hp.n_audio_head <= 0 || hp.n_text_head <= 0 || hp.n_audio_state % hp.n_audio_head != 0 ||
      hp.n_text_state % hp.n_text_head != 0)
    return err("the model width is not a multiple of its head count");
  if (hp.n_audio_layer <= 0 || hp.n_audio_layer > kMaxLayers || hp.n_text_layer <= 0 ||
      hp.n_text_layer > kMaxLayers)
    return err("unsupported layer count");
  if (hp.n_mels != 80 && hp.n_mels != 128)
    return err("unsupported mel band count " + std::to_string(hp.n_mels));
  const int32_t qntvr = hp.ftype / 1000;
  const int32_t ftype = hp.ftype % 1000;
  if (hp.ftype < 0 || (ftype != 0 && ftype != 1 && ftype != 8))
    return err("unsupported model file type " + std::to_string(hp.ftype));

  int32_t n_mel = 0, n_fft = 0;
  if (!c.i32(n_mel) || !c.i32(n_fft)) return err("file ends inside the mel filters");
  if (n_mel != hp.n_mels || n_fft != 201)
    return err("mel filters of " + std::to_string(n_mel) + "x" + std::to_string(n_fft) +
               " do not fit " + std::to_string(hp.n_mels) + " bands");
  m->mel_filters.resize(static_cast<size_t>(n_mel) * 201);
  if (c.left() < m->mel_filters.size() * 4) return err("file ends inside the mel filters");
  std::memcpy(m->mel_filters.data(), c.here(), m->mel_filters.size() * 4);
  (void)c.skip(m->mel_filters.size() * 4);

  int32_t n_tokens = 0;
  if (!c.i32(n_tokens)) return err("file ends inside the vocabulary");
  if (n_tokens < 0 || n_tokens > hp.n_vocab)
    return err("vocabulary of " + std::to_string(n_tokens) + " entries");
  m->vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    int32_t len = 0;
    if (!c.i32(len) || len < 0 || len > kMaxTokenLen || c.left() < static_cast<size_t>(len))
      return err(len < 0 || len > kMaxTokenLen ? "vocabulary entry of " + std::to_string(len) + " bytes"
                                               : "file ends inside the vocabulary");
    m->vocab.emplace_back(reinterpret_cast<const char*>(c.here()), static_cast<size_t>(len));
    (void)c.skip(static_cast<size_t>(len));
    if (m->space_token < 0 && m->vocab.back() == " ") m->space_token = i;
  }
  if (m->space_token < 0) return err("the vocabulary has no space token");
  m->sp = specials_for(hp.n_vocab);

  const int64_t d = hp.n_audio_state, M = hp.n_mels, V = hp.n_vocab;
  std::map<std::string, Expect> expect;
  auto vec = [&](const std::string& name, std::vector<float>& v, std::vector<int64_t> ne) {
    expect[name] = Expect{std::move(ne), nullptr, &v};
  };
  auto mat = [&](const std::string& name, TensorView& t, std::vector<int64_t> ne) {
    expect[name] = Expect{std::move(ne), &t, nullptr};
  };
  m->enc.resize(static_cast<size_t>(hp.n_audio_layer));
  m->dec.resize(static_cast<size_t>(hp.n_text_layer));
  vec("encoder.positional_embedding", m->enc_pos, {d, 1500});
  mat("encoder.conv1.weight", m->conv1_w, {3, M, d});
  vec("encoder.conv1.bias", m->conv1_b, {1, d});
  mat("encoder.conv2.weight", m->conv2_w, {3, d, d});
  vec("encoder.conv2.bias", m->conv2_b, {1, d});
  vec("encoder.ln_post.weight", m->ln_post_w, {d});
  vec("encoder.ln_post.bias", m->ln_post_b, {d});
  vec("decoder.positional_embedding", m->dec_pos, {d, hp.n_text_ctx});
  mat("decoder.token_embedding.weight", m->tok_emb, {d, V});
  vec("decoder.ln.weight", m->dec_ln_w, {d});
  vec("decoder.ln.bias", m->dec_ln_b, {d});
  auto block = [&](const std::string& p, Layer& l, bool cross) {
    vec(p + "attn_ln.weight", l.attn_ln_w, {d});
    vec(p + "attn_ln.bias", l.attn_ln_b, {d});
    mat(p + "attn.query.weight", l.q_w, {d, d});
    vec(p + "attn.query.bias", l.q_b, {d});
    mat(p + "attn.key.weight", l.k_w, {d, d});
    mat(p + "attn.value.weight", l.v_w, {d, d});
    vec(p + "attn.value.bias", l.v_b, {d});
    mat(p + "attn.out.weight", l.o_w, {d, d});
    vec(p + "attn.out.bias", l.o_b, {d});
    vec(p + "mlp_ln.weight", l.mlp_ln_w, {d});
    vec(p + "mlp_ln.bias", l.mlp_ln_b, {d});
    mat(p + "mlp.0.weight", l.mlp0_w, {d, 4 * d});
    vec(p + "mlp.0.bias", l.mlp0_b, {4 * d});
    mat(p + "mlp.2.weight", l.mlp2_w, {4 * d, d});
    vec(p + "mlp.2.bias", l.mlp2_b, {d});
    if (!cross) return;
    vec(p + "cross_attn_ln.weight", l.cross_ln_w, {d});
    vec(p + "cross_attn_ln.bias", l.cross_ln_b, {d});
    mat(p + "cross_attn.query.weight", l.cq_w, {d, d});
    vec(p + "cross_attn.query.bias", l.cq_b, {d});
    mat(p + "cross_attn.key.weight", l.ck_w, {d, d});
    mat(p + "cross_attn.value.weight", l.cv_w, {d, d});
    vec(p + "cross_attn.value.bias", l.cv_b, {d});
    mat(p + "cross_attn.out.weight", l.co_w, {d, d});
    vec(p + "cross_attn.out.bias", l.co_b, {d});
  };
  for (int32_t i = 0; i < hp.n_audio_layer; ++i)
    block("encoder.blocks." + std::to_string(i) + ".", m->enc[static_cast<size_t>(i)], false);
  for (int32_t i = 0; i < hp.n_text_layer; ++i)
    block("decoder.blocks." + std::to_string(i) + ".", m->dec[static_cast<size_t>(i)], true);

  std::set<std::string> seen;
  while (!c.at_end()) {
    int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!c.i32(n_dims) || !c.i32(name_len) || !c.i32(ttype))
      return err("file ends inside a tensor record");
    if (n_dims < 1 || n_dims > 4) return err("tensor with " + std::to_string(n_dims) + " dimensions");
    if (name_len < 1 || name_len > kMaxNameLen)
      return err("tensor name of " + std::to_string(name_len) + " bytes");
    if (ttype != 0 && ttype != 1 && ttype != 6)
      return err("unsupported tensor type " + std::to_string(ttype));
    TensorView t;
    t.type = static_cast<TensorType>(ttype);
    std::vector<int64_t> ne;
    for (int32_t i = 0; i < n_dims; ++i) {
      int32_t e = 0;
      if (!c.i32(e)) return err("file ends inside a tensor record");
      if (e < 1) return err("tensor extent " + std::to_string(e));
      t.ne[static_cast<size_t>(i)] = e;
      ne.push_back(e);
    }
    if (c.left() < static_cast<size_t>(name_len)) return err("file ends inside a tensor name");
    std::string name(reinterpret_cast<const char*>(c.here()), static_cast<size_t>(name_len));
    (void)c.skip(static_cast<size_t>(name_len));
    auto it = expect.find(name);
    if (it == expect.end()) return err("unknown tensor '" + name + "'");
    if (!seen.insert(name).second) return err("tensor '" + name + "' appears twice");
    if (ne != it->second.ne) {
      std::string want, got;
      for (int64_t e : it->second.ne) want += (want.empty() ? "" : "x") + std::to_string(e);
      for (int64_t e : ne) got += (got.empty() ? "" : "x") + std::to_string(e);
      return err("tensor '" + name + "' has extents " + got + ", expected " + want);
    }
    if (t.type == TensorType::Q5_0 && (t.ne[0] % 32 != 0 || qntvr != 2))
      return err("tensor '" + name + "' is quantized in a form this program does not read");
    if (it->second.values && t.type != TensorType::F32 && t.type != TensorType::F16)
      return err("tensor '" + name + "' must be stored as floats");
    // Extents are at most 2^31 each and at most 8192 x 2^20 in all here, so this cannot overflow.
    const uint64_t bytes = static_cast<uint64_t>(t.rows()) * t.row_bytes();
    if (c.left() < bytes) return err("file ends inside tensor '" + name + "'");
    t.data = c.here();
    (void)c.skip(static_cast<size_t>(bytes));
    m->records.emplace_back(name, t);
    if (it->second.view) *it->second.view = t;
    if (it->second.values) *it->second.values = dequantize(t);
  }
  for (const auto& [name, e] : expect)
    if (!seen.count(name)) return err("tensor '" + name + "' is missing");
  return m;
}

}  // namespace morvane::transcribe
