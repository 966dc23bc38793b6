// Tag reading of 2,000 Ogg Vorbis, 2,000 FLAC and 2,000 WMA files, each row beside TagLib
// reading the same files (tags and audio properties, TagLib's average accuracy). Our readers run
// with the rid off, as TagLib computes no digest; the *_WithRid rows show the cost of the rid.
// The files are copies of the committed test files, made once per process in a temporary folder.
#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/asf/wma_tags.h"
#include "media/flac/flac_tags.h"
#include "media/ogg/ogg_vorbis_tags.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 2000;

// Adds up what the readers deliver, integers by value and strings by length, so that their work
// has a result the benchmark can consume. The name of a tag is ignored.
class CountingSink : public ostak::ITagSink {
 public:
  void SetInt(const std::string&, int32_t value) override { sum += value; }
  void SetString(const std::string&, const std::string& value) override { sum += value.size(); }
  int64_t sum = 0;
};

// kFiles copies of each test file.
class BenchFiles {
 public:
  // The function-local static is built on the first call, which makes the copies; later calls
  // share the same files.
  static BenchFiles& Get() {
    static BenchFiles files;
    return files;
  }
  // operator[] inserts an empty list for an extension that has no copies yet, so this cannot be a
  // const method.
  const std::vector<std::string>& Of(const std::string& extension) { return files_[extension]; }

 private:
  BenchFiles() {
    // Without a temporary folder no file is copied, and Of then answers empty lists.
    if (temp_.path().empty()) return;
    const std::string dir = temp_.path().string();
    for (const char* extension : {"ogg", "flac", "wma"}) {
      const std::string source = std::string(OSTAK_BENCH_DATA_DIR) + "/audio/tagged." + extension;
      for (int i = 0; i < kFiles; ++i) {
        // The names run from t0.ogg to t1999.ogg, and likewise for the other two extensions.
        const std::string target = dir + "/t" + std::to_string(i) + "." + extension;
        // This overload throws on failure, so a missing test file ends the set-up instead of
        // leaving a shorter list.
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        files_[extension].push_back(target);
      }
    }
  }
  ostak::test_support::TempDir temp_{"audio-bench"};
  std::map<std::string, std::vector<std::string>> files_;
};

// Reader is a tag reader class built from a path, with SetComputeRid and ReadTags.
template <typename Reader>
void ReadOurs(benchmark::State& state, const char* extension, bool rid) {
  // Fetched before the timed loop, so that making the copies on first use is not measured.
  const auto& files = BenchFiles::Get().Of(extension);
  for (auto _ : state) {
    CountingSink sink;
    for (const std::string& file : files) {
      // A fresh reader for every file keeps its construction and destruction inside the measured
      // time, as with the FileRef in ReadTagLib.
      Reader reader(file);
      // Must come before ReadTags, which does the reading this setting applies to.
      reader.SetComputeRid(rid);
      if (ostak::Failed(reader.ReadTags(file, &sink))) state.SkipWithError("read failed");
    }
    // Without a visible use of the sum the optimizer could drop work that only feeds it.
    benchmark::DoNotOptimize(sink.sum);
  }
  // One file is one item: 3 iterations over 2,000 files count as 6,000 items, so items_per_second
  // reads as files per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void ReadTagLib(benchmark::State& state, const char* extension) {
  const auto& files = BenchFiles::Get().Of(extension);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& file : files) {
      TagLib::FileRef ref(file.c_str(), true, TagLib::AudioProperties::Average);
      // Checked before the tag is dereferenced below; the break leaves only the loop over the
      // files.
      if (ref.isNull() || !ref.tag()) {
        state.SkipWithError("TagLib could not read");
        break;
      }
      sum += ref.tag()->title().size() + ref.tag()->artist().size() + ref.tag()->album().size() + ref.tag()->track();
      sum += ref.audioProperties()->lengthInMilliseconds() + ref.audioProperties()->sampleRate();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}

void BM_OggVorbisTagReader_Read(benchmark::State& s) { ReadOurs<ostak::OggVorbisTagReader>(s, "ogg", false); }
void BM_TagLib_ReadOgg(benchmark::State& s) { ReadTagLib(s, "ogg"); }
void BM_OggVorbisTagReader_ReadWithRid(benchmark::State& s) { ReadOurs<ostak::OggVorbisTagReader>(s, "ogg", true); }
void BM_FlacTagReader_Read(benchmark::State& s) { ReadOurs<ostak::FlacTagReader>(s, "flac", false); }
void BM_TagLib_ReadFlac(benchmark::State& s) { ReadTagLib(s, "flac"); }
void BM_FlacTagReader_ReadWithRid(benchmark::State& s) { ReadOurs<ostak::FlacTagReader>(s, "flac", true); }
void BM_WmaTagReader_Read(benchmark::State& s) { ReadOurs<ostak::WmaTagReader>(s, "wma", false); }
void BM_TagLib_ReadWma(benchmark::State& s) { ReadTagLib(s, "wma"); }
void BM_WmaTagReader_ReadWithRid(benchmark::State& s) { ReadOurs<ostak::WmaTagReader>(s, "wma", true); }

BENCHMARK(BM_OggVorbisTagReader_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadOgg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OggVorbisTagReader_ReadWithRid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacTagReader_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadFlac)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacTagReader_ReadWithRid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WmaTagReader_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadWma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WmaTagReader_ReadWithRid)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
