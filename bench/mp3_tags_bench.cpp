// MP3 tags side by side with TagLib 1.13: reading the tags and audio facts of 2,000 generated
// files (warm cache), and rewriting a title in each. Every file carries an ID3v2.3 tag with
// padding, 40 frames of audio (half of them behind a Xing frame) and an ID3v1 tag; each row
// works on its own copy of the files.
#include <benchmark/benchmark.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/mpeg/id3_writer.h"
#include "media/mpeg/mp3_tag_reader.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds small MP3 files in memory, stores them in a temporary folder and times two libraries over
// them, for reading and for changing the title. Each set of files is a function-local static, so
// it is made on the first call, before the timed loop, and kept for later calls of that function.
// The two rows that go through ReadOurs share one set. What the readers return is summed and
// handed to DoNotOptimize, so the work cannot be dropped.
constexpr int kFiles = 2000;

// Most significant byte first, all eight bits used: 300 becomes 00 00 01 2C. ID3v2.3 stores frame
// sizes this way, unlike the tag size in MakeFile.
void AppendBe32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// The size counts the encoding byte as well as the text, so "Rock" is stored with size 5. Two zero
// flag bytes follow, then encoding 0 (ISO-8859-1); id must have at least four characters.
void AppendTextFrame(std::string* out, const char* id, const std::string& text) {
  out->append(id, 4);
  AppendBe32(out, static_cast<uint32_t>(text.size() + 1));
  out->append(2, '\0');
  out->push_back('\0');
  out->append(text);
}

// The frames are gathered first because the tag header in front of them holds their total size.
// The content depends on i alone, so the sets of the different rows are identical.
std::string MakeFile(int i) {
  std::string frames;
  AppendTextFrame(&frames, "TIT2", "Title number " + std::to_string(i));
  AppendTextFrame(&frames, "TPE1", "Artist " + std::to_string(i % 97));
  AppendTextFrame(&frames, "TALB", "Album " + std::to_string(i % 31));
  AppendTextFrame(&frames, "TRCK", std::to_string(i % 20 + 1));
  AppendTextFrame(&frames, "TYER", "2001");
  AppendTextFrame(&frames, "TCON", "Rock");
  // The explicit length keeps the embedded zero bytes: encoding, "eng", an empty description with
  // its terminator, then nine characters of text, 14 in all.
  std::string comm("\0eng\0A comment", 14);
  frames += "COMM";
  AppendBe32(&frames, static_cast<uint32_t>(comm.size()));
  frames.append(2, '\0');
  frames += comm;
  frames.append(1024, '\0');  // padding
  std::string file = "ID3";
  file.push_back(3);
  file.append(2, '\0');
  // The tag size has seven bits per byte, so no byte of it can look like an MPEG sync: 1300 is
  // stored as 00 00 0A 14. It includes the padding but not the ten header bytes.
  for (int shift = 21; shift >= 0; shift -= 7) file.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
  file += frames;
  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz: 417-byte frames.
  std::string frame("\xFF\xFB\x90\x64", 4);
  frame.append(413, '\x11');
  if (i % 2 == 0) {
    std::string xing = frame;
    // Offset 36 is the 4-byte header plus 32 bytes of side information for two-channel MPEG-1.
    // Flags 3 announce a frame count and a byte count.
    xing.replace(36, 8, std::string("Xing\0\0\0\x03", 8));
    // 0x28 is 40 frames and 0x4128 is 16,680 bytes, that is 40 * 417; the Xing frame itself is not
    // counted.
    xing.replace(44, 8, std::string("\0\0\0\x28\0\0\x41\x28", 8));
    file += xing;
  }
  for (int f = 0; f < 40; ++f) file += frame;
  // An ID3v1 tag is exactly the last 128 bytes of a file, so it has to be appended after the
  // audio.
  std::string v1(128, '\0');
  v1.replace(0, 3, "TAG");
  v1.replace(3, 12, "Title v1 tag");
  file += v1;
  return file;
}

// kFiles files in a fresh folder, made once per name.
class BenchFiles {
 public:
  explicit BenchFiles(const char* name) : dir_(std::string("mp3-bench-") + name) {
    if (dir_.path().empty()) return;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = dir_.File("track" + std::to_string(i) + ".mp3");
      // The temporary stream closes at the end of the statement, so the file is complete before
      // its path is listed.
      std::ofstream(path, std::ios::binary) << MakeFile(i);
      paths_.push_back(path);
    }
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  ostak::test_support::TempDir dir_;
  std::vector<std::string> paths_;
};

// Adds up integers and string lengths, so that each delivered value has a use.
class CountingSink : public ostak::ITagSink {
 public:
  void SetInt(const std::string&, int32_t value) override { sum += value; }
  void SetString(const std::string&, const std::string& utf8) override { sum += utf8.size(); }
  int64_t sum = 0;
};

void ReadOurs(benchmark::State& state, bool rid) {
  static BenchFiles files("read-ours");
  for (auto _ : state) {
    CountingSink sink;
    for (const std::string& path : files.paths()) {
      ostak::Mp3TagReader reader(path);
      reader.SetComputeRid(rid);
      if (ostak::Failed(reader.ReadTags(path, &sink))) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_Mp3TagReader_Read(benchmark::State& state) { ReadOurs(state, false); }
void BM_Mp3TagReader_ReadWithRid(benchmark::State& state) { ReadOurs(state, true); }

void BM_TagLib_ReadMp3(benchmark::State& state) {
  static BenchFiles files("read-taglib");
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& path : files.paths()) {
      // The true asks TagLib to read the audio properties too, which the sum below needs.
      TagLib::MPEG::File file(path.c_str(), true, TagLib::AudioProperties::Average);
      TagLib::Tag* tag = file.tag();
      sum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->comment().size() +
             tag->genre().size() + tag->year() + tag->track();
      if (const TagLib::AudioProperties* p = file.audioProperties()) {
        sum += p->lengthInMilliseconds() + p->bitrate() + p->sampleRate() + p->channels();
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Titles of one length, so that both writers stay inside the tag's padding.
std::string Title(int64_t round, size_t i) {
  // One digit each for round and file gives 13 characters, no more than the shortest generated
  // title: round 12, file 37 is "Rewritten 2 7". The round digit makes each title differ from the
  // one written the round before.
  return "Rewritten " + std::to_string(round % 10) + " " + std::to_string(i % 10);
}

void BM_Id3TagWriter_RewriteTitle(benchmark::State& state) {
  static BenchFiles files("write-ours");
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (size_t i = 0; i < files.paths().size(); ++i) {
      ostak::Id3TagWriter writer(files.paths()[i]);
      writer.SetTag("title", Title(round, i));
      if (ostak::Failed(writer.Write())) state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_TagLib_RewriteTitle(benchmark::State& state) {
  static BenchFiles files("write-taglib");
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (size_t i = 0; i < files.paths().size(); ++i) {
      // The false leaves the audio properties unread, as only the tag matters here.
      TagLib::MPEG::File file(files.paths()[i].c_str(), false);
      file.ID3v2Tag(true)->setTitle(Title(round, i));
      // v3 keeps the tag at ID3v2.3, since TagLib would otherwise write 2.4, and StripNone leaves
      // the ID3v1 tag in place.
      if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3)) {
        state.SkipWithError("save failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_Mp3TagReader_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3TagReader_ReadWithRid)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_ReadMp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Id3TagWriter_RewriteTitle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TagLib_RewriteTitle)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
