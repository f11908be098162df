// Speech-model files in the whisper "ggml" format (not GGUF): a 48-byte header, the mel filter
// bank, the vocabulary as raw UTF-8 fragments, and tensor records up to the end of the file.
// The whole file is read into memory and checked before anything uses it: every expected
// tensor present once with its exact extents, every size computed in 64 bits, every byte
// inside the file. Weights stay in their stored form (f32, f16 or q5_0) and are expanded row
// by row where they are used; small vectors are expanded once at load time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/result.hpp"

namespace morvane::transcribe {

enum class TensorType : int32_t { F32 = 0, F16 = 1, Q5_0 = 6 };

// One stored tensor: ne[0] is the contiguous extent; a 2-D weight of a linear layer holds
// ne[1] rows of ne[0] inputs. `data` points into the model's bytes at any alignment.
struct TensorView {
  TensorType type = TensorType::F32;
  std::array<int64_t, 4> ne{1, 1, 1, 1};
  const uint8_t* data = nullptr;
  int64_t row_len() const { return ne[0]; }
  int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
  int64_t size() const { return ne[0] * rows(); }
  size_t row_bytes() const;
};

struct HParams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
};

// The special tokens, derived from the vocabulary size.
struct Specials {
  int32_t n_vocab = 0;
  bool multilingual = false;
  int32_t eot = 0;
  int32_t sot = 0;
  int32_t n_languages = 0;
  int32_t translate = 0;
  int32_t transcribe = 0;
  int32_t solm = 0;
  int32_t prev = 0;
  int32_t nosp = 0;
  int32_t notimestamps = 0;
  int32_t beg = 0;  // "<|0.00|>"; timestamp k is beg + k (20 ms each)
};
Specials specials_for(int32_t n_vocab);
// The token of a language ("en", "sv"); -1 when the model has none for it.
int32_t language_token(const Specials& s, const std::string& language);

struct Layer {
  std::vector<float> attn_ln_w, attn_ln_b, q_b, v_b, o_b, mlp_ln_w, mlp_ln_b, mlp0_b, mlp2_b;
  TensorView q_w, k_w, v_w, o_w, mlp0_w, mlp2_w;
  // Decoder layers only.
  std::vector<float> cross_ln_w, cross_ln_b, cq_b, cv_b, co_b;
  TensorView cq_w, ck_w, cv_w, co_w;
};

struct WhisperModel {
  HParams hp;
  Specials sp;
  std::vector<float> mel_filters;       // n_mels x 201, filter j's weights contiguous
  std::vector<std::string> vocab;       // the file's entries; id i is entry i
  int32_t space_token = -1;             // the entry that is exactly " "
  std::vector<uint8_t> bytes;           // the file; tensor views point into it
  std::vector<float> enc_pos;           // 1500 x d
  TensorView conv1_w, conv2_w;          // [d][M][3], [d][d][3]
  std::vector<float> conv1_b, conv2_b, ln_post_w, ln_post_b;
  std::vector<Layer> enc;
  std::vector<float> dec_pos;           // n_text_ctx x d
  TensorView tok_emb;                   // n_vocab rows of d, also the output projection
  std::vector<float> dec_ln_w, dec_ln_b;
  std::vector<Layer> dec;
  // Every tensor record in file order, by name.
  std::vector<std::pair<std::string, TensorView>> records;

  int32_t d() const { return hp.n_audio_state; }
  // The token's text: its vocabulary bytes, or the placeholder of a token without any
  // ("[_BEG_]", "[_TT_50]", "[_EOT_]" ...).
  std::string token_text(int32_t id) const;
};

// Reads and checks a model file. The error text says what is wrong ("bad magic", "tensor
// 'x' has extents ...", "file ends inside the vocabulary").
Result<std::unique_ptr<WhisperModel>> load_model(const std::filesystem::path& path);
// The same from an open regular file, read from its start (the descriptor stays open).
Result<std::unique_ptr<WhisperModel>> load_model_fd(int fd);
// The same from bytes already in memory (taken over).
Result<std::unique_ptr<WhisperModel>> load_model_bytes(std::vector<uint8_t> bytes);

// IEEE binary16 to float, exactly (subnormals, infinities and NaN included).
float f16_to_f32(uint16_t h);
// Expands row `row` of a tensor (row_len() values) into `out`.
void dequantize_row(const TensorView& t, int64_t row, float* out);
// Expands the whole tensor.
std::vector<float> dequantize(const TensorView& t);

}  // namespace morvane::transcribe
