// Fuzz target: the WAV tag reader over arbitrary file bytes.
#include "fuzz/fuzz_audio_tag_readers.h"
#include "media/riff/wav_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostak::fuzz::RunTagReader<ostak::WavTagReader>(data, size);
}
