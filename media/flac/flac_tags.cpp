// FLAC tag reading (libFLAC stream decoder over a library stream) and writing (libFLAC level-2
// metadata chain).
#include "media/flac/flac_tags.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_stream.h"
#include "core/text.h"
#include "media/id3_prefix.h"
#include "media/ogg/vorbis_names.h"
#include "media/tag_names.h"
#include "media/tag_rewrite.h"

namespace ostak {
namespace {

// State of one metadata pass.
struct MetadataPass {
  // Borrowed from the caller for one pass; nothing here closes or frees it.
  ISeekableStream* stream = nullptr;
  // Null when only the rid is wanted: MetadataCallback then notes the STREAMINFO block and reports
  // nothing.
  ITagSink* sink = nullptr;
  bool report_comments = false;
  HRESULT error = S_OK;  // the first stream failure
  bool have_streaminfo = false;
  // Byte offset of the first audio frame from the start of the stream, metadata and a leading
  // ID3v2 tag included.
  uint64_t audio_start = 0;
};

// Once a read or seek has failed, the error in the pass is kept and each later read aborts at
// once, so RunMetadataPass can return the stream's own error.
FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto* pass = static_cast<MetadataPass*>(data);
  if (Failed(pass->error)) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  // The stream takes a 32-bit length, so a larger request is cut to 0x10000000 bytes. A short read
  // is fine: libFLAC asks again for the rest.
  const uint32_t want = static_cast<uint32_t>(std::min<size_t>(*bytes, 0x10000000));
  uint32_t count = 0;
  const HRESULT hr = pass->stream->Read(buffer, want, &count);
  if (Failed(hr)) {
    // A failing read ends the decode: libFLAC would otherwise go on searching the bytes it
    // already has and report them as the file's.
    pass->error = hr;
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = std::min(count, want);
  // Zero bytes without an error is how the stream tells its end.
  return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus SeekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
  auto* pass = static_cast<MetadataPass*>(data);
  if (HRESULT hr = pass->stream->Seek(offset); Failed(hr)) {
    // The first failure is kept, as a later one may only follow from it.
    if (Succeeded(pass->error)) pass->error = hr;
    return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  }
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
  uint64_t position = 0;
  if (Failed(static_cast<MetadataPass*>(data)->stream->Tell(&position))) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
  *offset = position;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus LengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length, void* data) {
  uint64_t size = 0;
  if (Failed(static_cast<MetadataPass*>(data)->stream->GetSize(&size))) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
  *length = size;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool EofCallback(const FLAC__StreamDecoder*, void* data) {
  auto* pass = static_cast<MetadataPass*>(data);
  uint64_t position = 0, size = 0;
  // A stream that cannot tell its position or size counts as ended, so the decoder stops asking it
  // for more.
  if (Failed(pass->stream->Tell(&position)) || Failed(pass->stream->GetSize(&size))) return true;
  return position >= size;
}

// Decoding stops at the first audio frame.
FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[],
                                             void*) {
  return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

// libFLAC refuses to initialise a decoder without an error callback. Damage is not judged here but
// in RunMetadataPass, from the result of the decode and from whether a STREAMINFO block came.
void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// Called by libFLAC for each block it was asked to deliver. STREAMINFO comes first in a valid
// stream, so the stream facts reach the sink before the comments.
void MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
  auto* pass = static_cast<MetadataPass*>(data);
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    pass->have_streaminfo = true;
    if (!pass->sink) return;
    const FLAC__StreamMetadata_StreamInfo& info = block->data.stream_info;
    pass->sink->SetInt(tag::kSampleRate, static_cast<int32_t>(info.sample_rate));
    // Milliseconds: 2400 samples at 8000 Hz give 2400 * 1000 / 8000 = 300. A total of 0, which
    // FLAC uses for an unknown length, gives 0 as well. The total has 36 bits, so the product fits
    // in 64.
    const uint64_t duration = info.sample_rate == 0 ? 0 : info.total_samples * 1000 / info.sample_rate;
    pass->sink->SetInt(tag::kDuration, static_cast<int32_t>(std::min<uint64_t>(duration, INT32_MAX)));
    uint64_t size = 0;
    pass->stream->GetSize(&size);
    // The attribute is a 32-bit integer: a file of 2 GiB or more is reported as INT32_MAX.
    pass->sink->SetInt(tag::kLength, static_cast<int32_t>(std::min<uint64_t>(size, INT32_MAX)));
    // Built as "v", a channel letter and the average kbit/s over the whole file, metadata
    // included. A mono file of 30000 bytes and 300 ms gives 30000 * 8000 / 300 / 1000 = 800, so
    // "vm800".
    std::string bitrate = "v";
    bitrate.push_back(info.channels == 1 ? 'm' : info.channels == 2 ? 's' : '?');
    // With no duration the number is left out, which also avoids dividing by zero.
    if (duration != 0) bitrate += std::to_string(size * 8000 / duration / 1000);
    pass->sink->SetString(tag::kBitrate, bitrate);
  } else if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT && pass->sink && pass->report_comments) {
    const FLAC__StreamMetadata_VorbisComment& comments = block->data.vorbis_comment;
    for (uint32_t i = 0; i < comments.num_comments; ++i) {
      const FLAC__StreamMetadata_VorbisComment_Entry& e = comments.comments[i];
      if (!e.entry) continue;
      // Bounded by the stored length, not by a terminating NUL.
      const std::string_view entry(reinterpret_cast<const char*>(e.entry), e.length);
      const size_t eq = entry.find('=');
      // Without "=" there is no name to map, so the entry is skipped.
      if (eq == std::string_view::npos) continue;
      // Comment names are case-insensitive, hence the lower case before the lookup; an empty
      // result means the name is not reported. Entries go out in file order, so of DATE=2004 and
      // date=2005 the second reaches the sink last.
      const std::string attribute = CommentNameToAttribute(ToLowerAscii(entry.substr(0, eq)));
      if (!attribute.empty()) pass->sink->SetString(attribute, std::string(entry.substr(eq + 1)));
    }
  }
}

// Decodes up to the end of the metadata blocks and leaves what it learned in the pass. The caller
// must have set the stream to its start.
HRESULT RunMetadataPass(MetadataPass* pass) {
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (!decoder) return E_OUTOFMEMORY;
  // STREAMINFO is delivered by default; comment blocks must be asked for.
  FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (FLAC__stream_decoder_init_stream(decoder, ReadCallback, SeekCallback, TellCallback, LengthCallback, EofCallback,
                                       WriteCallback, MetadataCallback, ErrorCallback,
                                       pass) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    FLAC__stream_decoder_delete(decoder);
    return E_CORRUPT_DATA;
  }
  if (pass->sink) pass->sink->SetString(tag::kCodec, tag::kCodecFlac);
  const bool processed = FLAC__stream_decoder_process_until_end_of_metadata(decoder);
  FLAC__uint64 position = 0;
  // Asked before the decoder is finished, which drops its state. The position is that of the next
  // byte to decode, not of the stream, which is further on because libFLAC reads ahead.
  if (FLAC__stream_decoder_get_decode_position(decoder, &position)) pass->audio_start = position;
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  // Comes before the format check: a failed read also ends the decode early and would otherwise be
  // returned as corrupt data.
  if (Failed(pass->error)) return pass->error;
  // Without a STREAMINFO block the bytes are no FLAC stream (libFLAC searches any input).
  if (!processed || !pass->have_streaminfo) return E_CORRUPT_DATA;
  return S_OK;
}

struct ChainDeleter {
  // Frees the blocks in the chain too, so a block must not be deleted separately once it has been
  // inserted.
  void operator()(FLAC__Metadata_Chain* chain) const { FLAC__metadata_chain_delete(chain); }
};
struct IteratorDeleter {
  // Frees the iterator only; the blocks stay with the chain.
  void operator()(FLAC__Metadata_Iterator* iterator) const { FLAC__metadata_iterator_delete(iterator); }
};
struct FileCloser {
  // The result of fclose is lost here, so Write closes a file it has written to by hand.
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// libFLAC's metadata I/O over stdio, for the file being edited.
size_t FileRead(void* ptr, size_t size, size_t n, FLAC__IOHandle handle) {
  return fread(ptr, size, n, static_cast<FILE*>(handle));
}
size_t FileWrite(const void* ptr, size_t size, size_t n, FLAC__IOHandle handle) {
  return fwrite(ptr, size, n, static_cast<FILE*>(handle));
}
int FileSeek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  // fseeko and ftello take off_t; the long of fseek has only 32 bits on some platforms.
  return fseeko(static_cast<FILE*>(handle), static_cast<off_t>(offset), whence);
}
FLAC__int64 FileTell(FLAC__IOHandle handle) { return ftello(static_cast<FILE*>(handle)); }
int FileEof(FLAC__IOHandle handle) { return feof(static_cast<FILE*>(handle)); }
// The last callback, close, is null: the File objects in Write own the handles.
const FLAC__IOCallbacks kFileCallbacks = {FileRead, FileWrite, FileSeek, FileTell, FileEof, nullptr};

// The sibling of a rewrite: libFLAC writes the new file into it from the start.
size_t StreamWrite(const void* ptr, size_t size, size_t n, FLAC__IOHandle handle) {
  // Also keeps the division by size at the end from dividing by zero.
  if (size == 0 || n == 0) return 0;
  const size_t total = size * n;
  size_t done = 0;
  while (done < total) {
    // The stream takes a 32-bit length, so a 3 GiB block goes out in three pieces of 0x40000000
    // bytes.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(total - done, 0x40000000));
    uint32_t count = 0;
    // A write that succeeds but takes nothing ends the loop too, which would otherwise never
    // finish.
    if (Failed(static_cast<FileStream*>(handle)->Write(static_cast<const char*>(ptr) + done, piece, &count)) ||
        count == 0) {
      break;
    }
    done += count;
  }
  // Counts whole items as fwrite does: 30 of 40 bytes in items of 4 give 7 rather than 10, and
  // libFLAC takes the short count as a failure.
  return done / size;
}
// Write is the one callback libFLAC needs for the file it builds.
const FLAC__IOCallbacks kStreamCallbacks = {nullptr, StreamWrite, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// ---- Reader --------------------------------------------------------------------------------

HRESULT FlacTagReader::ReadTags(ISeekableStream* stream, ITagSink* sink) {
  uint64_t id3_size = 0;
  if (HRESULT hr = ReadId3Prefix(path(), stream, sink, compute_rid(), &id3_size); Failed(hr)) return hr;
  // The ID3 step may have moved the position. libFLAC skips a leading ID3v2 tag itself, so
  // decoding starts at 0 and audio_start counts from there.
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  MetadataPass pass;
  pass.stream = stream;
  pass.sink = sink;
  pass.report_comments = id3_size == 0;
  const HRESULT hr = RunMetadataPass(&pass);
  // Set before the result is looked at, so the codec is reported even when the metadata cannot be
  // decoded.
  sink->SetString(tag::kCodec, tag::kCodecFlac);
  if (Failed(hr)) return hr;
  if (compute_rid()) {
    // Over the audio frames only, also behind an ID3v2 tag (this replaces the MP3 pass's rid,
    // which would change with every edit of the FLAC metadata).
    uint64_t size = 0;
    if (HRESULT s = stream->GetSize(&size); Failed(s)) return s;
    std::string rid;
    if (HRESULT r = ComputeAudioRid(stream, pass.audio_start, size, &rid); Failed(r)) return r;
    sink->SetString(tag::kRid, rid);
  }
  return S_OK;
}

// Without a sink the pass only finds where the audio starts. The rid covers the same bytes as in
// ReadTags, so both give the same value.
HRESULT FlacTagReader::ComputeRid(ISeekableStream* stream, std::string* rid) {
  if (HRESULT hr = stream->Seek(0); Failed(hr)) return hr;
  MetadataPass pass;
  pass.stream = stream;
  if (HRESULT hr = RunMetadataPass(&pass); Failed(hr)) return hr;
  uint64_t size = 0;
  if (HRESULT hr = stream->GetSize(&size); Failed(hr)) return hr;
  return ComputeAudioRid(stream, pass.audio_start, size, rid);
}

// ---- Writer --------------------------------------------------------------------------------

HRESULT FlacTagWriter::SetTag(const std::string& name, const std::string& utf8) {
  // Only stored: names and values are checked in Write. The last value set for a name counts, and
  // an empty one is kept because it asks for removal.
  tags_[name] = utf8;
  return S_OK;
}

HRESULT FlacTagWriter::Write() {
  // Every comment is checked first, so a refused one fails the write before anything changes.
  struct Comment {
    std::string name;
    // Points into tags_, which must not change while Write runs.
    const std::string* value;
  };
  std::vector<Comment> comments;
  for (const auto& [name, value] : tags_) {
    std::string field = AttributeToCommentName(name);
    // An attribute without a comment name is passed over and does not fail the write.
    if (field.empty()) continue;
    if (!FLAC__format_vorbiscomment_entry_name_is_legal(field.c_str())) return E_INVALIDARG;
    if (!value.empty() && !FLAC__format_vorbiscomment_entry_value_is_legal(
                              reinterpret_cast<const FLAC__byte*>(value.data()), static_cast<uint32_t>(value.size()))) {
      return E_INVALIDARG;
    }
    comments.push_back({std::move(field), &value});
  }

  // The file a link names is edited, and only when the user may write it: refused before
  // anything changes, whether the new comments would fit in place or not.
  std::string target;
  if (HRESULT hr = ResolveWriteTarget(path(), &target); Failed(hr)) return hr;
  if (HRESULT hr = CheckMayWrite(target); Failed(hr)) return hr;
  std::unique_ptr<FileStream> file;
  if (HRESULT hr = OpenFileStream(target, kFileRead, &file); Failed(hr)) return hr;
  char magic[3] = {};
  uint32_t count = 0;
  if (HRESULT hr = file->Read(magic, 3, &count); Failed(hr)) return hr;
  // Closed before the ID3 step, which works on the same file by its path.
  file.reset();
  if (count == 3 && std::memcmp(magic, "ID3", 3) == 0) {
    if (HRESULT hr = RefreshId3Prefix(target, tags_); Failed(hr)) return hr;
  }

  // Opened only now, as refreshing the ID3v2 tag may change where the FLAC metadata lies.
  File input(fopen(target.c_str(), "rb"));
  if (!input) return HResultFromErrno(errno);
  std::unique_ptr<FLAC__Metadata_Chain, ChainDeleter> chain(FLAC__metadata_chain_new());
  if (!chain) return E_OUTOFMEMORY;
  if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), input.get(), kFileCallbacks)) return E_FAIL;
  std::unique_ptr<FLAC__Metadata_Iterator, IteratorDeleter> iterator(FLAC__metadata_iterator_new());
  if (!iterator) return E_OUTOFMEMORY;
  FLAC__metadata_iterator_init(iterator.get(), chain.get());
  FLAC__StreamMetadata* block = nullptr;
  // The iterator already stands on the first block, so the type is looked at before moving on. If
  // no comment block is found, it ends on the last block.
  do {
    if (FLAC__metadata_iterator_get_block_type(iterator.get()) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
      block = FLAC__metadata_iterator_get_block(iterator.get());
      break;
    }
  } while (FLAC__metadata_iterator_next(iterator.get()));
  if (!block) {
    block = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (!block) return E_OUTOFMEMORY;
    // On success the chain owns the new block; on failure it is still ours to delete.
    if (!FLAC__metadata_iterator_insert_block_after(iterator.get(), block)) {
      FLAC__metadata_object_delete(block);
      return E_FAIL;
    }
  }
  // Each comment goes in at the front, so the new ones end up in reverse map order ahead of those
  // kept: artist then title is written as title, artist.
  for (const Comment& c : comments) {
    // Removes each entry of that name, whatever its case. The result is the number removed, so 0
    // is no failure.
    if (FLAC__metadata_object_vorbiscomment_remove_entries_matching(block, c.name.c_str()) < 0) return E_OUTOFMEMORY;
    if (c.value->empty()) continue;
    FLAC__StreamMetadata_VorbisComment_Entry entry{};
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, c.name.c_str(), c.value->c_str())) {
      return E_INVALIDARG;
    }
    // With copy false the block takes over the entry's memory, which is freed here only if the
    // insert fails.
    if (!FLAC__metadata_object_vorbiscomment_insert_comment(block, 0, entry, false)) {
      free(entry.entry);
      return E_INVALIDARG;
    }
  }
  // Moves the padding to the end and merges it into one block, so that its whole size can absorb a
  // change in the comments.
  FLAC__metadata_chain_sort_padding(chain.get());
  // The flag for using padding must be the same here as in the write that follows.
  if (!FLAC__metadata_chain_check_if_tempfile_needed(chain.get(), true)) {
    // The blocks fit where the old ones were (with the padding): written in place.
    input.reset();
    File file_rw(fopen(target.c_str(), "r+b"));
    if (!file_rw) return HResultFromErrno(errno);
    if (!FLAC__metadata_chain_write_with_callbacks(chain.get(), true, file_rw.get(), kFileCallbacks)) return E_FAIL;
    // Buffered bytes may reach the disk only in fclose, so its failure is a failed write. The
    // release keeps the deleter from closing the file twice.
    if (fclose(file_rw.release()) != 0) return HResultFromErrno(errno);
    return S_OK;
  }
  // Otherwise the whole file goes through the sibling every rewrite uses.
  TagRewrite rewrite(target);
  if (HRESULT hr = rewrite.Open(); Failed(hr)) return hr;
  // The input must still be open, as libFLAC copies the audio frames from it.
  if (!FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain.get(), true, input.get(), kFileCallbacks,
                                                              rewrite.stream(), kStreamCallbacks)) {
    return E_FAIL;
  }
  input.reset();
  // Reached only when the whole new file was written.
  return rewrite.Commit();
}

}  // namespace ostak
