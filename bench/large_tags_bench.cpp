// Tags of realistic files side by side with TagLib 1.13, where the size of the file rather
// than the per-file overhead shows: a 5 MB MP3 carrying a 300 KB picture, a 25 MB FLAC and a
// 50 MB WAV. Each row reads the tags and audio facts of one file (our readers without the rid,
// which TagLib does not compute) or rewrites its title. Titles keep one length, so the MP3 and
// FLAC writers of both sides stay inside the padding, and the WAV writers of both sides
// overwrite the INFO list in place (neither side fsyncs an in-place edit). The files are
// made once per process by ffmpeg, mutagen and metaflac in a temporary folder, a copy for each
// side. Also the ASX reader over one attribute value of 5 MB and of 20 MB, whose time per byte
// must stay flat, beside expat parsing the same documents (in 1 MiB reads).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "media/flac/flac_tags.h"
#include "media/mpeg/id3_writer.h"
#include "media/mpeg/mp3_tag_reader.h"
#include "media/playlists/playlists.h"
#include "media/riff/wav_tags.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostak::test_support::RunCapturingOutput;

class CountingSink : public ostak::ITagSink {
 public:
  void SetInt(const std::string&, int32_t value) override { sum += value; }
  void SetString(const std::string&, const std::string& value) override { sum += value.size(); }
  int64_t sum = 0;
};

bool Run(const std::string& command) {
  std::string out;
  if (RunCapturingOutput(command, &out) == 0) return true;
  fprintf(stderr, "failed: %s\n%s\n", command.c_str(), out.c_str());
  return false;
}

// The test files, made once; Path(kind, side) is that side's own copy.
class LargeFiles {
 public:
  static LargeFiles& Get() {
    static LargeFiles files;
    return files;
  }
  std::string Path(const std::string& kind, const std::string& side) const { return dir_.File(side + "." + kind); }
  bool ok() const { return ok_; }

 private:
  LargeFiles() {
    const std::string d = dir_.path().string();
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y -bitexact ";
    ok_ = !d.empty() &&
          // 5 MB of MP3 (128 kbit/s) with an ID3v2.3 tag holding a 300 KB picture and padding.
          Run(ff + "-f lavfi -i 'anoisesrc=d=320:c=pink:r=44100:a=0.3' -ac 2 -c:a libmp3lame -b:a 128k '" + d +
              "/src.mp3'") &&
          Run("/usr/bin/python3 -c \"import sys, os; from mutagen.id3 import ID3, TIT2, TPE1, TALB, APIC; "
              "t = ID3(); t.add(TIT2(encoding=3, text='Large Title')); t.add(TPE1(encoding=3, text='Artist')); "
              "t.add(TALB(encoding=3, text='Album')); "
              "t.add(APIC(encoding=0, mime='image/jpeg', type=3, desc='front', data=os.urandom(300000))); "
              "t.save(sys.argv[1], v2_version=3, padding=lambda info: 4096)\" '" +
              d + "/src.mp3'") &&
          // 25 MB of FLAC (noise does not compress) with Vorbis comments and padding.
          Run(ff + "-f lavfi -i 'anoisesrc=d=150:c=white:r=44100:a=0.5' -ac 2 -c:a flac '" + d + "/src.flac'") &&
          Run("metaflac --remove-all-tags --set-tag=TITLE='Large Title' --set-tag=ARTIST=Artist "
              "--set-tag=ALBUM=Album --add-padding=8192 '" +
              d + "/src.flac'") &&
          // 50 MB of WAV with a LIST/INFO chunk.
          Run(ff +
              "-f lavfi -i 'anoisesrc=d=300:c=white:r=44100:a=0.5' -ac 2 -c:a pcm_s16le -metadata title='Large Title' "
              "-metadata artist=Artist -metadata album=Album '" +
              d + "/src.wav'");
    for (const char* kind : {"mp3", "flac", "wav"}) {
      for (const char* side : {"ours", "taglib"}) {
        if (ok_) fs::copy_file(d + "/src." + kind, Path(kind, side), fs::copy_options::overwrite_existing);
      }
    }
  }
  ostak::test_support::TempDir dir_{"large-tags-bench"};
  bool ok_ = false;
};

template <typename Reader>
void ReadOurs(benchmark::State& state, const char* kind) {
  if (!LargeFiles::Get().ok()) return state.SkipWithError("the test files could not be made");
  const std::string path = LargeFiles::Get().Path(kind, "ours");
  for (auto _ : state) {
    CountingSink sink;
    Reader reader(path);
    reader.SetComputeRid(false);
    if (ostak::Failed(reader.ReadTags(path, &sink))) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

void ReadTagLib(benchmark::State& state, const char* kind) {
  if (!LargeFiles::Get().ok()) return state.SkipWithError("the test files could not be made");
  const std::string path = LargeFiles::Get().Path(kind, "taglib");
  for (auto _ : state) {
    TagLib::FileRef ref(path.c_str(), true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.tag()) return state.SkipWithError("TagLib could not read");
    int64_t sum = ref.tag()->title().size() + ref.tag()->artist().size() + ref.tag()->album().size() +
                  ref.tag()->track() + ref.audioProperties()->lengthInMilliseconds() +
                  ref.audioProperties()->sampleRate() + ref.audioProperties()->bitrate();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

std::string Title(int64_t round) { return "Rewritten title " + std::to_string(round % 10); }

template <typename Writer>
void WriteOurs(benchmark::State& state, const char* kind) {
  if (!LargeFiles::Get().ok()) return state.SkipWithError("the test files could not be made");
  const std::string path = LargeFiles::Get().Path(kind, "ours");
  int64_t round = 0;
  for (auto _ : state) {
    Writer writer(path);
    writer.SetTag("title", Title(++round));
    if (ostak::Failed(writer.Write())) state.SkipWithError("write failed");
  }
}

// TagLib saves the file it opened; `durable` adds the fsync our rewrite makes.
template <typename File>
void WriteTagLib(benchmark::State& state, const char* kind, bool durable) {
  if (!LargeFiles::Get().ok()) return state.SkipWithError("the test files could not be made");
  const std::string path = LargeFiles::Get().Path(kind, "taglib");
  int64_t round = 0;
  for (auto _ : state) {
    File file(path.c_str(), false);
    file.tag()->setTitle(Title(++round));
    if (!file.save()) state.SkipWithError("save failed");
    if (durable) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) state.SkipWithError("fsync failed");
      if (fd >= 0) close(fd);
    }
  }
}

void BM_Mp3TagReader_ReadLarge(benchmark::State& s) { ReadOurs<ostak::Mp3TagReader>(s, "mp3"); }
void BM_TagLib_ReadMp3Large(benchmark::State& s) { ReadTagLib(s, "mp3"); }
void BM_FlacTagReader_ReadLarge(benchmark::State& s) { ReadOurs<ostak::FlacTagReader>(s, "flac"); }
void BM_TagLib_ReadFlacLarge(benchmark::State& s) { ReadTagLib(s, "flac"); }
void BM_WavTagReader_ReadLarge(benchmark::State& s) { ReadOurs<ostak::WavTagReader>(s, "wav"); }
void BM_TagLib_ReadWavLarge(benchmark::State& s) { ReadTagLib(s, "wav"); }
void BM_Id3TagWriter_RewriteTitleLarge(benchmark::State& s) { WriteOurs<ostak::Id3TagWriter>(s, "mp3"); }
void BM_TagLib_RewriteTitleMp3Large(benchmark::State& s) { WriteTagLib<TagLib::MPEG::File>(s, "mp3", false); }
void BM_FlacTagWriter_RewriteTitleLarge(benchmark::State& s) { WriteOurs<ostak::FlacTagWriter>(s, "flac"); }
void BM_TagLib_RewriteTitleFlacLarge(benchmark::State& s) { WriteTagLib<TagLib::FLAC::File>(s, "flac", false); }
void BM_WavTagWriter_RewriteTitleLarge(benchmark::State& s) { WriteOurs<ostak::WavTagWriter>(s, "wav"); }
void BM_TagLib_RewriteTitleWavLarge(benchmark::State& s) { WriteTagLib<TagLib::RIFF::WAV::File>(s, "wav", false); }

// ---- The ASX reader over one long value --------------------------------------------------

class CountingPlaylistSink : public ostak::IPlaylistSink {
 public:
  ostak::HRESULT AddEntry(const std::string& path) override {
    count += static_cast<int64_t>(path.size());
    return ostak::S_OK;
  }
  void SetTitle(const std::string& title) override { count += static_cast<int64_t>(title.size()); }
  int64_t count = 0;
};

// A playlist whose first "ref" has an href of `mb` megabytes, followed by a normal entry.
std::string LongValuePlaylist(int64_t mb) {
  static std::map<int64_t, std::string> made;
  static ostak::test_support::TempDir dir("asx-bench");
  auto& path = made[mb];
  if (path.empty()) {
    path = dir.File("long" + std::to_string(mb) + ".asx");
    const std::string text = "<asx version=\"3.0\">\n<entry><ref href=\"" + std::string(mb << 20, 'v') +
                             "\"/></entry>\n<entry><ref href=\"b.mp3\"/></entry>\n</asx>\n";
    ostak::test_support::WriteFileBytes(path, text);
  }
  return path;
}

void BM_AsxPlaylistReader_LongValue(benchmark::State& state) {
  const std::string path = LongValuePlaylist(state.range(0));
  for (auto _ : state) {
    CountingPlaylistSink sink;
    ostak::AsxPlaylistReader reader(path);
    if (ostak::Failed(reader.Read(&sink))) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(sink.count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

void BM_Expat_LongValue(benchmark::State& state) {
  const std::string path = LongValuePlaylist(state.range(0));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    int64_t count = 0;
    XML_SetUserData(parser, &count);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char** attributes) {
      for (int i = 0; attributes[i]; i += 2)
        *static_cast<int64_t*>(data) += static_cast<int64_t>(strlen(attributes[i + 1]));
    });
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // In 2 KB reads expat rescans a value that runs on from its start after every read (14 s
    // for 5 MB); in reads of 1 MiB it shows its own speed.
    static char buffer[1 << 20];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 || XML_Parse(parser, buffer, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
        state.SkipWithError("expat failed");
        break;
      }
      if (n == 0) break;
    }
    close(fd);
    XML_ParserFree(parser);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

}  // namespace

BENCHMARK(BM_Mp3TagReader_ReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadMp3Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacTagReader_ReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadFlacLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavTagReader_ReadLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadWavLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Id3TagWriter_RewriteTitleLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_RewriteTitleMp3Large)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacTagWriter_RewriteTitleLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_RewriteTitleFlacLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavTagWriter_RewriteTitleLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_RewriteTitleWavLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsxPlaylistReader_LongValue)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expat_LongValue)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
