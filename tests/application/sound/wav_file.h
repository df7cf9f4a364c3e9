#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "application/sound/wav_resource.h"

namespace tundra::test {

// RIFF files built chunk by chunk, for tests of the "wav" compiler and the mixer.
inline std::string le32(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string le16(u16 v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// A chunk with its header and, after an odd size, its pad byte.
inline std::string chunk(const char* id, const std::string& data) {
  std::string c = std::string(id, 4) + le32(u32(data.size())) + data;
  if (data.size() & 1)
    c += '\0';
  return c;
}

// A "RIFF" file of the form type holding the chunks as given.
inline std::string riff(const std::string& chunks, const char* form = "WAVE") {
  return "RIFF" + le32(u32(4 + chunks.size())) + std::string(form, 4) + chunks;
}

// The 16 bytes of a format without its extra-size field.
inline std::string format16(u16 tag, u16 channels, u32 rate, u16 bits, u16 block_align = 0) {
  if (block_align == 0)
    block_align = u16(channels * bits / 8);
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * block_align) + le16(block_align) + le16(bits);
}

// The 22 extra bytes of the extensible form: valid bits, channel mask and the subformat GUID, whose
// first four bytes are `subformat` and the others the fixed ones (or `base` instead).
inline std::string extensible_extra(u32 subformat, u16 valid_bits, const std::string& base = "") {
  return le16(valid_bits) + le32(3) + le32(subformat) +
         (base.empty() ? std::string(reinterpret_cast<const char*>(WaveFormat::SUBFORMAT_BASE), 12) : base);
}

// A whole WAV file of the extensible form: the format with its extra-size field and extra bytes.
inline std::string extensible_wav(u16 channels, u32 rate, u16 bits, const std::string& extra,
                                  const std::string& samples) {
  return riff(chunk("fmt ", format16(WaveFormat::EXTENSIBLE, channels, rate, bits) + le16(u16(extra.size())) + extra) +
              chunk("data", samples));
}

// A whole WAV file of the format and sample bytes.
inline std::string wav(u16 tag, u16 channels, u32 rate, u16 bits, const std::string& samples) {
  return riff(chunk("fmt ", format16(tag, channels, rate, bits)) + chunk("data", samples));
}

inline std::string bytes_of(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

template <class T> std::string bytes_of(const std::vector<T>& v) { return bytes_of(v.data(), v.size() * sizeof(T)); }

}  // namespace tundra::test
