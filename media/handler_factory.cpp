// Handler lookup by file extension, the rid digest, the bitrate text and the cover-image
// lookups. The tables hold one row a format, in lookup order; a row whose creator is null
// stands for a format not built into this library and answers E_NO_MEDIA_HANDLER.
#include "media/handler_factory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <vector>

#include "core/codec_table.h"
#include "core/file_stream.h"
#include "core/paths.h"
#include "core/text.h"
#include "db/wildcard.h"
#include "media/asf/wma_tags.h"
#include "media/flac/flac_tags.h"
#include "media/mpeg/id3_writer.h"
#include "media/mpeg/mp3_tag_reader.h"
#include "media/ogg/ogg_vorbis_tags.h"
#include "media/playlists/playlists.h"
#include "media/riff/wav_tags.h"

namespace ostak {
namespace {

// Picks a concrete tag or playlist handler for a file extension, digests audio bytes into a rid,
// and finds cover images beside the music. The four factories each pass their own constant table
// to one shared search, which calls the creator of the matching row. The path forms of the reader
// open the file and hand the stream to the derived reader's stream forms. ComputeAudioRid combines
// the digests that DigestRegion makes. The cover lookups use MediaHostPath for file system calls
// but answer in the caller's path form, and nothing here keeps state between calls.
template <typename T>
struct HandlerRow {
  // Three places fit the longest row, "asx", "wax" and "wmx"; a format with a fourth extension
  // needs a larger array or a second row.
  std::array<std::string_view, 3> extensions;  // unused places are empty
  HRESULT (*create)(std::string_view path, std::unique_ptr<T>* out);
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <typename T>
HRESULT Lookup(std::span<const HandlerRow<T>> table, std::string_view path, std::string_view extension,
               std::unique_ptr<T>* out) {
  const std::string wanted = extension.empty() ? GetExtension(path) : std::string(extension);
  if (wanted.empty()) return E_NO_MEDIA_HANDLER;
  for (const HandlerRow<T>& row : table) {
    for (std::string_view ext : row.extensions) {
      if (!ext.empty() && EqualsNoCase(ext, wanted)) {
        // The first matching row decides: a null creator ends the search here, and no later row is
        // tried.
        return row.create ? row.create(path, out) : E_NO_MEDIA_HANDLER;
      }
    }
  }
  return E_NO_MEDIA_HANDLER;
}

// ---- The tables, in lookup order -----------------------------------------------------------

// clang-format off
constexpr HandlerRow<ITagReader> kTagReaderTable[] = {
    {{"mp2", "mp3"}, &CreateHandler<Mp3TagReader, ITagReader>},
    {{"asf", "wma"}, &CreateHandler<WmaTagReader, ITagReader>},
    {{"wav"}, &CreateHandler<WavTagReader, ITagReader>},
    {{"ogg"}, &CreateHandler<OggVorbisTagReader, ITagReader>},
    {{"fla", "flac"}, &CreateHandler<FlacTagReader, ITagReader>},
};

// The row order differs from the reader table without effect, since no extension stands in two
// rows of the same table. Repeating an extension would make the order count.
constexpr HandlerRow<ITagWriter> kTagWriterTable[] = {
    {{"mp2", "mp3"}, &CreateHandler<Id3TagWriter, ITagWriter>},
    {{"wma", "asf"}, &CreateHandler<WmaTagWriter, ITagWriter>},
    {{"ogg"}, &CreateHandler<OggVorbisTagWriter, ITagWriter>},
    {{"fla", "flac"}, &CreateHandler<FlacTagWriter, ITagWriter>},
    {{"wav"}, &CreateHandler<WavTagWriter, ITagWriter>},
};

constexpr HandlerRow<IPlaylistReader> kPlaylistReaderTable[] = {
    {{"m3u"}, &CreateHandler<M3uPlaylistReader, IPlaylistReader>},
    {{"pls"}, &CreateHandler<PlsPlaylistReader, IPlaylistReader>},
    {{"asx", "wax", "wmx"}, &CreateHandler<AsxPlaylistReader, IPlaylistReader>},
};

constexpr HandlerRow<IPlaylistWriter> kPlaylistWriterTable[] = {
    {{"m3u"}, &CreateHandler<M3uPlaylistWriter, IPlaylistWriter>},
    {{"pls"}, &CreateHandler<PlsPlaylistWriter, IPlaylistWriter>},
    {{"asx", "wax", "wmx"}, &CreateHandler<AsxPlaylistWriter, IPlaylistWriter>},
};
// clang-format on

bool IsDriveForm(std::string_view path) {
  // The size test comes first so that path[1] exists. No separator is required, so "D:" and
  // "D:a.mp3" both count as drive forms.
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// The folder joined with a name in the folder's own form.
std::string JoinInForm(std::string_view folder, std::string_view name) {
  // A drive letter or a backslash marks the form left to JoinPath. Otherwise "/music/a" and
  // "x.jpg" give "/music/a/x.jpg", and an empty folder gives the bare name.
  if (IsDriveForm(folder) || folder.find('\\') != std::string_view::npos) return JoinPath(folder, name);
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

// ---- Factories -------------------------------------------------------------------------------

HRESULT CreateTagReader(std::string_view path, std::string_view extension, std::unique_ptr<ITagReader>* out) {
  return Lookup<ITagReader>(kTagReaderTable, path, extension, out);
}

HRESULT CreateTagWriter(std::string_view path, std::string_view extension, std::unique_ptr<ITagWriter>* out) {
  return Lookup<ITagWriter>(kTagWriterTable, path, extension, out);
}

HRESULT CreatePlaylistReader(std::string_view path, std::unique_ptr<IPlaylistReader>* out) {
  // The empty extension makes Lookup take the one in the path.
  return Lookup<IPlaylistReader>(kPlaylistReaderTable, path, {}, out);
}

HRESULT CreatePlaylistWriter(std::string_view path, std::unique_ptr<IPlaylistWriter>* out) {
  return Lookup<IPlaylistWriter>(kPlaylistWriterTable, path, {}, out);
}

// ---- Path forms of the reader ------------------------------------------------------------------

HRESULT ITagReader::ReadTags(const std::string& path, ITagSink* sink) {
  std::unique_ptr<ISeekableStream> stream;
  if (HRESULT hr = OpenFileStream(path, kFileRead, &stream); Failed(hr)) return hr;
  // The stream argument selects the pure virtual overload, so the derived reader does the work. It
  // is only lent for the call: the local unique_ptr destroys it on return.
  return ReadTags(stream.get(), sink);
}

HRESULT ITagReader::ComputeRid(const std::string& path, std::string* rid) {
  std::unique_ptr<ISeekableStream> stream;
  if (HRESULT hr = OpenFileStream(path, kFileRead, &stream); Failed(hr)) return hr;
  return ComputeRid(stream.get(), rid);
}

// ---- Rid -------------------------------------------------------------------------------------

HRESULT DigestRegion(ISeekableStream* stream, uint64_t start, uint64_t end, Md5Bytes* digest) {
  Md5 md5;
  // The seek comes before the length test, so a failing seek is answered even for an empty region.
  if (HRESULT hr = stream->Seek(start); Failed(hr)) return hr;
  // The comparison keeps a reversed region from wrapping round to a huge unsigned length.
  uint64_t left = end > start ? end - start : 0;
  if (left > 0) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(left, kRidWindow)));
    while (left > 0) {
      uint32_t count = 0;
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
      const HRESULT hr = stream->Read(buffer.data(), want, &count);
      if (Failed(hr)) return hr;
      // A count above the request would make Update read past the buffer and `left` wrap below
      // zero, so it is capped.
      count = std::min(count, want);
      md5.Update(buffer.data(), count);
      left -= count;
      // S_FALSE is a success code here, so a short read passes the Failed test and its bytes are
      // already digested. The zero count test keeps a stream that delivers nothing from looping
      // forever.
      if (hr == S_FALSE || count == 0) break;
    }
  }
  *digest = md5.Final();
  return S_OK;
}

HRESULT ComputeAudioRid(ISeekableStream* stream, uint64_t first, uint64_t end, std::string* rid) {
  Md5Bytes digest;
  // The order of the tests matters: end - first is only computed once end is known to be larger.
  if (end <= first || end - first <= kRidWindow) {
    if (HRESULT hr = DigestRegion(stream, first, end, &digest); Failed(hr)) return hr;
  } else {
    // Halving the difference avoids the overflow that first + end could reach, with the same
    // result. For first 0 and end 0x30000 the middle window starts at 0x10000, between those at 0
    // and 0x20000.
    const uint64_t middle = first + (end - first - kRidWindow) / 2;
    const uint64_t starts[] = {first, end - kRidWindow, middle};
    digest.fill(0);
    for (uint64_t at : starts) {
      Md5Bytes window;
      if (HRESULT hr = DigestRegion(stream, at, at + kRidWindow, &window); Failed(hr)) return hr;
      // XOR needs the zeroed digest as its start and gives the same result in whatever order the
      // windows are taken.
      for (size_t i = 0; i < digest.size(); ++i) digest[i] ^= window[i];
    }
  }
  *rid = Md5Hex(digest);
  return S_OK;
}

// ---- Paths and texts ---------------------------------------------------------------------------

bool MediaHostPath(std::string_view path, std::string* host_path) {
  if (!IsDriveForm(path)) {
    *host_path = std::string(path);
    return true;
  }
  // Only this branch can fail; a path without a drive letter is copied and accepted.
  return HostPathOf(path, host_path);
}

std::string FormatBitrateText(bool variable, int32_t channels, int64_t kbps) {
  AudioFormatCode code;
  code.SetVariable(variable);
  // Everything but exactly one channel counts as stereo, including 0 and 6.
  code.SetChannels(channels == 1 ? 1 : 2);
  // The upper bound is 4294967, so the product is at most 4294967000 and fits 32 bits. A negative
  // rate becomes 0, and 128 becomes 128000.
  code.SetBitRate(static_cast<uint32_t>(std::clamp<int64_t>(kbps, 0, 0xFFFFFFFF / 1000) * 1000));
  return code.text();
}

// ---- Cover images ------------------------------------------------------------------------------

bool FindCoverImage(std::string_view media_path, uint32_t mask, std::string* out) {
  out->clear();
  if (!(mask & kCoverPatternMask)) return false;
  std::string stem(media_path);
  const size_t dot = stem.find_last_of('.');
  const size_t sep = stem.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "a.b/song" becomes "a.b/song.", while
  // "a.b/song.mp3" is cut to the same stem.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    stem.resize(dot + 1);
  } else {
    stem.push_back('.');
  }
  for (const char* ext : {"jpg", "jpeg"}) {
    const std::string candidate = stem + ext;
    std::string host;
    struct stat st;
    // The host path serves only the stat call; the caller gets the candidate in the form it passed
    // in.
    if (MediaHostPath(candidate, &host) && stat(host.c_str(), &st) == 0) {
      *out = candidate;
      return true;
    }
  }
  return false;
}

bool FindAlbumArt(std::string_view folder, uint32_t mask, std::string* out) {
  out->clear();
  if (!(mask & kCoverPatternMask)) return false;
  std::string host;
  if (!MediaHostPath(folder, &host)) return false;
  DIR* dir = opendir(host.c_str());
  if (!dir) return false;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    // The name is copied because readdir may overwrite the entry on its next call.
    if (WildcardMatch(entry->d_name, "AlbumArt*.jpg", true)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // Listed in name order, so that "the first of equal size" does not depend on the file system.
  std::sort(names.begin(), names.end());
  std::string best;
  uint64_t best_size = 0;
  for (const std::string& name : names) {
    struct stat st;
    const std::string full = host + "/" + name;
    // Entries that vanished since the listing, and folders with a matching name, are passed over
    // without ending the search.
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The strict comparison from a start of 0 rejects empty files and keeps the earlier name on a
    // tie: sizes 0, 6, 6 select the second.
    if (static_cast<uint64_t>(st.st_size) > best_size) {
      best_size = static_cast<uint64_t>(st.st_size);
      best = name;
    }
  }
  if (best.empty()) return false;
  *out = JoinInForm(folder, best);
  return true;
}

}  // namespace ostak
