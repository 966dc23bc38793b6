// The older generation's channel base (see kel_channel_brasken.h).
#include "player/pipe/kel_channel_brasken.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec_table.h"
#include "core/collation.h"
#include "core/text.h"
#include "core/trace.h"
#include "host/clock.h"

namespace ostak {

namespace {

// One text field of the owner record: the attribute key it has in the bag, and the byte range it
// occupies in the record.
struct OwnerField {
  const char* key;
  uint32_t offset;
  uint32_t width;
};
// GetOwnerInfo and SetOwnerInfo both walk this table, so one edit changes reading and writing
// together. The fields adjoin: "password" starts at 352 and is 32 wide, which puts "email" at 384,
// and the last field ends at byte 448. The owner record must be at least that long.
constexpr OwnerField kOwnerFields[] = {
    {"hello", 0, 64},        {"name", 64, 64},   {"address1", 128, 64}, {"address2", 192, 64},
    {"city_state", 256, 64}, {"phone", 320, 32}, {"password", 352, 32}, {"email", 384, 64},
};

// A range of USB product ids, both ends included, with the prefix and device class that
// GetDeviceInfo uses for the "vns" attributes.
struct VnsRow {
  uint32_t first;
  uint32_t last;
  const char* prefix;
  int32_t device_class;
};
// GetDeviceInfo takes the first row that matches and then stops, so ranges should not overlap.
// Product 0x5006 falls in the first row and gets "XQA" with class 2; an id in no row, such as
// 0x5008, gets no "vns" attributes at all.
constexpr VnsRow kVns[] = {
    {0x5005, 0x5007, "XQA", 2}, {0x5009, 0x5009, "XQA", 2}, {0x500D, 0x500D, "XQB", 7},
    {0x500E, 0x500F, "XQC", 8}, {0x5220, 0x5221, "XQD", 4},
};

// Fills a buffer from a stream, several reads when a read delivers less. *eof when the
// stream has nothing more.
HRESULT FillBuffer(IDataStream* source, uint8_t* buffer, uint32_t size, uint32_t* filled, bool* eof) {
  *filled = 0;
  *eof = false;
  while (*filled < size) {
    uint32_t count = 0;
    const HRESULT r = source->Read(buffer + *filled, size - *filled, &count);
    if (Failed(r)) return r;
    *filled += std::min(count, size - *filled);
    // Bytes that arrive together with the end signal are already counted above, so a caller must
    // use *filled even when *eof is set. A stream that ends exactly at the buffer's end leaves
    // *eof false, and the next call then reports zero bytes.
    if (r != S_OK || count == 0) {
      *eof = true;
      break;
    }
  }
  return S_OK;
}

}  // namespace

KelChannelBrasken::KelChannelBrasken(std::unique_ptr<IUsbPipe> pipe, uint32_t product_id)
    : pipe_(std::move(pipe)), product_id_(product_id) {}

KelChannelBrasken::~KelChannelBrasken() {
  if (pipe_) pipe_->Close();
}

// ---- record helpers ----------------------------------------------------------------------------

void KelChannelBrasken::CopyRecordText(uint8_t* field, size_t width, const std::string& text, bool utf8) {
  // Without this test, width - 1 below would wrap to a huge value and the final NUL would land
  // outside the field.
  if (width == 0) return;
  if (utf8) {
    CopyUtf8Bounded(reinterpret_cast<char*>(field), text.c_str(), width);
    return;
  }
  const std::string latin1 = Utf8ToLatin1(text);
  // The whole field is cleared first so that no old bytes stay behind a shorter text. A Latin-1
  // text of 40 characters in a 32-byte field keeps its first 31, and the last byte remains NUL.
  std::memset(field, 0, width);
  std::memcpy(field, latin1.data(), std::min(width - 1, latin1.size()));
  field[width - 1] = 0;
}

void KelChannelBrasken::CopyRecordFileName(uint8_t* field, size_t width, const std::string& name, bool utf8) {
  // Conversion comes before shortening, so the width limit applies to the bytes that really go
  // into the record and not to the longer UTF-8 form.
  const std::string text = utf8 ? name : Utf8ToLatin1(name);
  ShortenNameKeepExtension(reinterpret_cast<char*>(field), text.c_str(), width);
}

void KelChannelBrasken::SetBagFieldText(IAttributeSet* bag, const char* key, const uint8_t* field, size_t width,
                                        bool utf8) {
  // The reverse of CopyRecordText. Both must be given the same `utf8` answer for one player, or
  // accented characters change on a round trip.
  const std::string text = KelFieldText(field, width);
  bag->SetString(key, utf8 ? text : Latin1ToUtf8(text));
}

void KelChannelBrasken::BagToCommonRecord(uint8_t* record, const AttributeBagHolder& file) {
  using namespace kel_record;
  IAttributeSet* bag = file.get();
  KelPutLe32(record + kFid, static_cast<uint32_t>(bag->GetInt("fid")));
  KelPutLe32(record + kLength, static_cast<uint32_t>(bag->GetInt("length")));
  // The record holds the duration in units 1000 times coarser than the bag. The division drops the
  // remainder: 215999 is stored as 215 and comes back from CommonRecordToBag as 215000.
  KelPutLe32(record + kDuration, static_cast<uint32_t>(bag->GetInt("duration")) / 1000);
  KelPutLe32(record + kCtime, static_cast<uint32_t>(bag->GetInt("ctime")));
  const std::string flags = bag->GetString("flags");
  const std::string type = bag->GetString("type");
  uint32_t word = kFlagEvery;
  if (TokenListContains(flags, "autosync")) word |= kFlagAutosync;
  if (TokenListContains(flags, "recorded")) word |= kFlagRecorded;
  // This bit comes from the file type and not from the "flags" list. CommonRecordToBag therefore
  // makes no token of it.
  if (type == "tune") word |= kFlagTrack;
  KelPutLe32(record + kFlags, word);
  const uint32_t code = FileTypeToCode(type, bag->GetString("codec"));
  // An unknown type does not stop the conversion: the record goes on with type code 0, and the
  // caller sees no error from this void method.
  if (code == 0) OSTAK_TRACE("Unknown file type\n");
  KelPutLe32(record + kType, code);
  const AudioFormatCode format(bag->GetString("bitrate"));
  int32_t channels = 0;
  uint32_t bits = 0;
  // A bitrate text that yields no channel count or bit rate gives zeros in the record.
  if (Failed(format.GetChannels(&channels))) channels = 0;
  if (Failed(format.GetBitRate(&bits))) bits = 0;
  KelPutLe16(record + kChannels, static_cast<uint16_t>(channels));
  KelPutLe32(record + kSampleRate, static_cast<uint32_t>(bag->GetInt("samplerate")));
  // The record stores bytes per second while the bag's format text works in bits: 128000 becomes
  // 16000 here, and CommonRecordToBag multiplies by 8 again.
  KelPutLe32(record + kByteRate, bits / 8);
}

void KelChannelBrasken::CommonRecordToBag(IAttributeSet* bag, const uint8_t* record) {
  using namespace kel_record;
  bag->SetInt("fid", static_cast<int32_t>(KelLe32(record + kFid)));
  bag->SetInt("length", static_cast<int32_t>(KelLe32(record + kLength)));
  // The value is widened before the multiplication, because any stored duration above 4294967
  // would overflow 32 bits when multiplied by 1000.
  bag->SetInt64("duration", int64_t{KelLe32(record + kDuration)} * 1000);
  bag->SetInt("ctime", static_cast<int32_t>(KelLe32(record + kCtime)));
  const uint32_t word = KelLe32(record + kFlags);
  // A token list starts with a semicolon, so a file with neither flag gets ";" and not an empty
  // string.
  std::string flags = ";";
  if (word & kFlagAutosync) TokenListAdd(flags, "autosync");
  if (word & kFlagRecorded) TokenListAdd(flags, "recorded");
  bag->SetString("flags", flags);
  std::string type, codec;
  FileTypeFromCodeLoose(KelLe32(record + kType), &type, &codec);
  bag->SetString("type", type);
  bag->SetString("codec", codec);
  AudioFormatCode format;
  format.SetChannels(KelLe16(record + kChannels));
  format.SetBitRate(KelLe32(record + kByteRate) * 8);
  bag->SetString("bitrate", format.text());
  bag->SetInt("samplerate", static_cast<int32_t>(KelLe32(record + kSampleRate)));
}

bool KelChannelBrasken::Utf8Texts() {
  bool utf8 = false;
  // The base UsesUtf8 answers E_NOTIMPL, so a subclass that does not override it gets Latin-1
  // texts. A failed query is treated the same way and is not reported to the caller.
  if (Failed(UsesUtf8(&utf8))) return false;
  return utf8;
}

// ---- capabilities ------------------------------------------------------------------------------

void KelChannelBrasken::AddClassCapabilities(std::string* tokens) {
  TokenListAdd(*tokens, "format");
  TokenListAdd(*tokens, "firmware");
  TokenListAdd(*tokens, "device_prefs");
}

// Each known bit adds one token, and bits not tested here are ignored. A flag word of 0x24000
// gives "utf8" and "playlists", followed by whatever the virtual AddClassCapabilities adds.
std::string KelChannelBrasken::CapabilitiesFromFlags(uint32_t flags) {
  std::string tokens = ";";
  if (flags & 0x800) TokenListAdd(tokens, "read_content");
  if (flags & 0x2000) TokenListAdd(tokens, "audible");
  if (flags & 0x4000) TokenListAdd(tokens, "utf8");
  if (flags & 0x8000) TokenListAdd(tokens, "rewrite_metadata");
  if (flags & 0x10000) TokenListAdd(tokens, "file_replace");
  if (flags & 0x20000) TokenListAdd(tokens, "playlists");
  AddClassCapabilities(&tokens);
  return tokens;
}

HRESULT KelChannelBrasken::HasCapability(const char* token, bool* has) {
  *has = false;
  // The first question triggers a full GetDeviceInfo, which opens its own session, so callers ask
  // before they make their own KelProtocol. A player in recovery mode leaves the marker in place:
  // the token is then looked up in the marker text, and the next call asks the player again.
  if (capabilities_ == "NOT_CHECKED") {
    AttributeBagHolder scratch;
    const HRESULT r = GetDeviceInfo(&scratch);
    if (Failed(r)) return r;
  }
  *has = TokenListContains(capabilities_, token);
  return S_OK;
}

void KelChannelBrasken::GetDefaultNames(uint32_t /*product_id*/, IAttributeSet* bag) {
  bag->SetString("name", "Kel Player");
  bag->SetString("manufacturer", "Kel");
}

// Runs on the caller's protocol object, inside the session GetDeviceInfo has already opened, and
// leaves the closing to that caller.
HRESULT KelChannelBrasken::GetSupportedTypes(KelProtocol& protocol, std::string* list) {
  list->assign(1, ';');
  // The index is wider than the 16 bits the command takes, because a uint16_t could never exceed
  // 0xFFFF and the loop would not end. The list normally ends earlier, at E_END_OF_FILE or at a
  // type code of 0; both count as success.
  for (uint32_t index = 0; index <= 0xFFFF; ++index) {
    uint32_t code = 0;
    const HRESULT r = protocol.GetSupportedType(static_cast<uint16_t>(index), &code);
    if (r == E_END_OF_FILE) return S_OK;
    if (Failed(r)) return r;
    if (code == 0) return S_OK;
    std::string type, codec;
    FileTypeFromCodeLoose(code, &type, &codec);
    // The codec is appended without looking for an earlier entry, so two type codes that share a
    // codec put it in the list twice.
    list->append(codec);
    list->push_back(';');
  }
  return S_OK;
}

// ---- IChannel ----------------------------------------------------------------------------------

int32_t KelChannelBrasken::GetState() {
  KelProtocol protocol(pipe_.get());
  uint32_t status = 0;
  const HRESULT r = protocol.GetStatus(&status);
  // A vanished player is told apart from one that is present but answers with an error. No session
  // is opened here, just the status request.
  if (Failed(r)) return r == E_PLAYER_GONE ? kChannelGone : kChannelError;
  if (KelStatusBusy(status)) return kChannelBusy;
  return kChannelReady;
}

HRESULT KelChannelBrasken::EnumerateStorages(IChannelVisitor* visitor) {
  if (visitor == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  for (uint32_t index = 0; index <= 0xFFFF; ++index) {
    uint8_t record[kKelStorageRecordSize];
    r = protocol.GetStorageRecord(static_cast<uint16_t>(index), record);
    // Running out of records is the normal end of the list. Other errors return directly and leave
    // the closing of the session to the destructor of `protocol`.
    if (r == E_END_OF_FILE) return protocol.Finish(S_OK);
    if (Failed(r)) return r;
    AttributeBagHolder holder;
    r = StorageRecordToBag(holder.get(), record, static_cast<uint16_t>(index));
    if (Failed(r)) return r;
    // A visitor that returns false ends the walk early, and S_FALSE lets the caller tell this from
    // a complete enumeration, which gives S_OK.
    if (!visitor->Visit(holder)) return protocol.Finish(S_FALSE);
  }
  return protocol.Finish(S_OK);
}

HRESULT KelChannelBrasken::GetStorageInfo(uint32_t storage, AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  uint8_t record[kKelStorageRecordSize];
  r = protocol.GetStorageRecord(static_cast<uint16_t>(storage), record);
  if (Failed(r)) return r;
  return protocol.Finish(StorageRecordToBag(info->get(), record, static_cast<uint16_t>(storage)));
}

HRESULT KelChannelBrasken::GetDeviceInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  IAttributeSet* bag = info->get();
  KelProtocol protocol(pipe_.get());
  uint32_t status = 0;
  HRESULT r = protocol.GetStatus(&status);
  if (Failed(r)) return r;
  bag->SetInt("firmware_flavour", static_cast<int32_t>(KelStatusFlavour(status)));
  // The status is read before any session is opened, so a player in recovery mode is described
  // without the device record: the id is the USB product id and the names come from
  // GetDefaultNames. The capability cache is not touched on this path.
  if (KelStatusRecovery(status)) {
    bag->SetString("capabilities", ";firmware;");
    bag->SetInt("recovery", 1);
    bag->SetInt("device_id", static_cast<int32_t>(product_id_));
    GetDefaultNames(product_id_, bag);
    return S_OK;
  }
  r = protocol.Open();
  if (Failed(r)) return r;
  uint8_t record[kKelDeviceRecordSize];
  r = protocol.GetDeviceRecord(record);
  if (Failed(r)) return r;
  std::string codecs;
  r = GetSupportedTypes(protocol, &codecs);
  if (Failed(r)) return r;
  // One word carries two values: the low half is the firmware version in BCD, the high half the
  // device id.
  const uint32_t version_word = KelLe32(record + 4);
  const uint32_t bcd = version_word & 0xFFFF;
  // Each hex digit is one decimal digit. 0x0215 gives major 10 * 0 + 2 = 2 and minor 10 * 1 + 5 =
  // 15, printed below as "2.15"; 0x0105 prints as "1.05" thanks to the two-digit minor.
  const int32_t major = static_cast<int32_t>(10 * ((bcd >> 12) & 0xF) + ((bcd >> 8) & 0xF));
  const int32_t minor = static_cast<int32_t>(10 * ((bcd >> 4) & 0xF) + (bcd & 0xF));
  bag->SetString("name", KelFieldText(record + 128, 64));
  bag->SetString("manufacturer", KelFieldText(record + 192, 64));
  bag->SetBinary("serial_raw", record + 96, 16);
  bag->SetString("serial", KelBytesToHex(record + 96, 16));
  bag->SetInt("device_id", static_cast<int32_t>(version_word >> 16));
  bag->SetInt("firmware_version_bcd", static_cast<int32_t>(bcd));
  bag->SetInt("device_generation", static_cast<int32_t>(KelLe32(record + 24) & 0xFFFF));
  bag->SetString("firmware_version", FormatString("%d.%02d", major, minor));
  for (const VnsRow& row : kVns) {
    // The match is made on the product id given to the constructor, not on the device id just read
    // from the record.
    if (product_id_ >= row.first && product_id_ <= row.last) {
      bag->SetString("vns_prefix", row.prefix);
      bag->SetString("vns_version", FormatVnsVersion(row.device_class, major, minor, 0));
      break;
    }
  }
  const uint32_t boot = KelLe32(record + 16) & 0xFFFF;
  bag->SetInt("boot_version_bcd", static_cast<int32_t>(boot));
  // Printing in hex shows the BCD digits as they are, with no conversion needed: 0x0123 becomes
  // "1.23".
  bag->SetString("boot_version", FormatString("%x.%02x", boot >> 8, boot & 0xFF));
  bag->SetInt("build_date", static_cast<int32_t>(KelLe32(record + 12)));
  // This is the one place that fills the cache behind HasCapability. It is reached after the
  // device record and the codec list were both read, so a failed query leaves the earlier cache
  // value alone.
  capabilities_ = CapabilitiesFromFlags(KelLe32(record + 8));
  bag->SetString("capabilities", capabilities_);
  bag->SetString("codecs", codecs);
  bag->SetInt("max_playlist_name", 64);
  return protocol.Finish(S_OK);
}

HRESULT KelChannelBrasken::DeleteRecord(uint16_t storage, const uint8_t* record) {
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Succeeded(r)) r = protocol.DeleteFile(storage, record);
  return protocol.Finish(r);
}

HRESULT KelChannelBrasken::DeleteFile(uint32_t storage, AttributeBagHolder& file) {
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  // The delete command takes the file's record, not just its fid, so the record is looked up
  // first. That lookup is finished before DeleteRecord opens its own session.
  const HRESULT r = FindRecordByFid(record.data(), file);
  if (Failed(r)) return r;
  return DeleteRecord(static_cast<uint16_t>(storage), record.data());
}

HRESULT KelChannelBrasken::UpdateFileInfo(uint32_t storage, AttributeBagHolder& file) {
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  // The new record is built from the bag over a zeroed buffer, and this method reads nothing back
  // from the player first. The bag should therefore describe the whole file and not just the
  // changed attributes.
  const HRESULT r = BagToRecord(record.data(), file);
  if (Failed(r)) return r;
  return WriteRecordBack(static_cast<uint16_t>(storage), record.data());
}

HRESULT KelChannelBrasken::WriteRecordBack(uint16_t storage, const uint8_t* record) {
  bool has = false;
  // Asked before the KelProtocol below is made, because the first capability question can run a
  // complete GetDeviceInfo with a session of its own.
  HRESULT r = HasCapability("file_replace", &has);
  if (Failed(r)) return r;
  if (!has) return E_PLAYER_GENERAL;
  KelProtocol protocol(pipe_.get());
  r = protocol.Open();
  // SendFileInfo also completes an ordinary upload in SendFileCore. This start command is what
  // makes the record that follows replace an existing one, so it has to go first.
  if (Succeeded(r)) r = protocol.StartRecordReplace(storage);
  if (Succeeded(r)) r = protocol.SendFileInfo(record);
  return protocol.Finish(r);
}

HRESULT KelChannelBrasken::CompareTags(AttributeBagHolder& /*a*/, AttributeBagHolder& /*b*/, uint8_t* differs) {
  // The base does not look at either bag and reports no difference.
  if (differs != nullptr) *differs = 0;
  return S_OK;
}

HRESULT KelChannelBrasken::SendFile(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                    IProgressSink* sink) {
  return SendFileCore(static_cast<uint16_t>(storage), file, source, sink, false);
}

HRESULT KelChannelBrasken::SendFileVariant(uint32_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                           IProgressSink* sink) {
  return SendFileCore(static_cast<uint16_t>(storage), file, source, sink, true);
}

HRESULT KelChannelBrasken::CheckUploadFid(uint16_t storage, const uint8_t* record) const {
  const uint32_t fid = KelLe32(record + kel_record::kFid);
  if (TakesFid(storage, fid)) return S_OK;
  OSTAK_TRACE("fid %u is not one the player takes on storage %u\n", fid, storage);
  return E_OUT_OF_RANGE;
}

HRESULT KelChannelBrasken::SendFileCore(uint16_t storage, AttributeBagHolder& file, ISeekableStream* source,
                                        IProgressSink* sink, bool variant) {
  std::vector<uint8_t> record;
  uint32_t length = 0;
  HRESULT r = PrepareUpload(file, source, &record, &length);
  // The variant upload skips the fid check. For the normal one it comes before the session is
  // opened, so a refused fid costs no transfer.
  if (Succeeded(r) && !variant) r = CheckUploadFid(storage, record.data());
  if (Failed(r)) return r;

  KelProtocol protocol(pipe_.get());
  r = protocol.Open();
  if (Failed(r)) return r;
  r = variant ? protocol.StartUploadVariant(storage) : protocol.StartUpload(storage);
  if (Failed(r)) return r;

  // Two buffers in turn: the block sent last stays intact for a resend while the next fills.
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(kKelDataBlockSize), std::vector<uint8_t>(kKelDataBlockSize)};
  uint32_t turn = 0;
  // Kept in 64 bits so that sent + filled cannot wrap when it is compared with a length close to
  // the 32-bit limit.
  uint64_t sent = 0;
  bool stopped = false;  // the sink answered a positive value
  for (;;) {
    if (sink != nullptr) {
      // The sink is asked before each block, the first included. A failure aborts the transfer and
      // becomes the result; a positive answer leaves r successful, so the length test after the
      // loop decides the outcome.
      const HRESULT answer = sink->Progress(static_cast<uint32_t>(sent), length);
      if (Failed(answer)) {
        protocol.AbortAfterStatus();
        r = answer;
        break;
      }
      if (answer != S_OK) {
        stopped = true;
        break;
      }
    }
    std::vector<uint8_t>& buffer = buffers[turn];
    turn ^= 1;
    uint32_t filled = 0;
    bool eof = false;
    r = FillBuffer(source, buffer.data(), kKelDataBlockSize, &filled, &eof);
    if (Failed(r)) break;
    // Nothing was left to read, which happens when the previous block ended exactly at the end of
    // the stream, or at once for an empty file.
    if (filled == 0) break;
    // PrepareUpload compared the sizes, but the stream may still deliver more than it announced.
    // The test comes before sending, so the player never gets more bytes than the record declares.
    if (sent + filled > length) {
      protocol.AbortAfterStatus();
      r = E_LENGTH_MISMATCH;
      break;
    }
    // SendDataBlock receives no byte count and takes a full block. The zeros also overwrite what
    // this buffer still holds from its previous turn.
    std::fill(buffer.begin() + filled, buffer.end(), 0);
    r = protocol.SendDataBlock(buffer.data());
    if (Failed(r)) break;
    sent += filled;
    if (eof) break;
  }
  // The closing report shows the full length on failed and stopped uploads too, so a sink must not
  // read it as success. Its answer is ignored.
  if (sink != nullptr) sink->Progress(length, length);
  if (Failed(r)) return r;
  // A sink that stopped the upload with a positive answer ends it short, unless every byte
  // had already gone.
  (void)stopped;
  // The record goes after the data. An empty file arrives here with sent and length both 0 and
  // sends the record alone.
  if (sent == length) return protocol.Finish(protocol.SendFileInfo(record.data()));
  protocol.AbortAfterStatus();
  return E_LENGTH_MISMATCH;
}

HRESULT KelChannelBrasken::PrepareUpload(AttributeBagHolder& file, ISeekableStream* source,
                                         std::vector<uint8_t>* record, uint32_t* length) {
  if (source == nullptr || file.get() == nullptr) return E_INVALIDARG;
  record->assign(kKelFileRecordSize, 0);
  HRESULT r = BagToRecord(record->data(), file);
  if (Failed(r)) return r;
  *length = KelLe32(record->data() + kel_record::kLength);
  uint64_t size = 0;
  r = source->GetSize(&size);
  if (Failed(r)) return r;
  // The comparison is done in 64 bits, so a stream of 4 GiB plus 10 bytes does not pass for a
  // 10-byte file.
  return size == *length ? S_OK : E_LENGTH_MISMATCH;
}

HRESULT KelChannelBrasken::ReceiveFile(uint32_t storage, AttributeBagHolder& file, IDataStream* sink,
                                       IProgressSink* progress) {
  if (sink == nullptr || file.get() == nullptr) return E_INVALIDARG;
  std::vector<uint8_t> record(kKelFileRecordSize, 0);
  const HRESULT r = BagToRecord(record.data(), file);
  if (Failed(r)) return r;
  return ReceiveFileData(static_cast<uint16_t>(storage), record.data(), sink, progress);
}

HRESULT KelChannelBrasken::ReceiveFileData(uint16_t storage, const uint8_t* record, IDataStream* sink,
                                           IProgressSink* progress) {
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Succeeded(r)) r = protocol.StartDownload(storage, record);
  if (Failed(r)) return r;
  // The number of bytes to fetch comes from the caller's record and not from an answer of the
  // player, so the record's length must be right. With a length of 0 no block is read.
  const uint32_t total = KelLe32(record + kel_record::kLength);
  std::vector<uint8_t> buffer(kKelDataBlockSize);
  uint32_t received = 0;
  while (received < total) {
    if (progress != nullptr) {
      const HRESULT answer = progress->Progress(received, total);
      // Unlike in an upload, just a failure stops the transfer; a positive answer is ignored.
      if (Failed(answer)) {
        r = answer;
        break;
      }
    }
    r = protocol.ReadDataBlock(buffer.data());
    if (Failed(r)) break;
    // A whole block is read each time, but the last one may be partly filler. A file one byte
    // longer than a block takes two reads, and the second writes a single byte.
    const uint32_t n = std::min(total - received, kKelDataBlockSize);
    uint32_t written = 0;
    r = sink->Write(buffer.data(), n, &written);
    // A sink that accepts fewer bytes without reporting an error would leave a gap in the output,
    // so a short write is turned into a failure.
    if (Succeeded(r) && written != n) r = E_END_OF_FILE;
    if (Failed(r)) break;
    received += n;
  }
  if (progress != nullptr) progress->Progress(total, total);
  if (Failed(r)) {
    OSTAK_TRACE("Something failed with result 0x%x so we're trying to forcibly stop the transfer\n",
                static_cast<uint32_t>(r));
    // The loop can stop with blocks still outstanding, so the transfer is aborted here instead of
    // going through Finish. The first error stays the result.
    protocol.Abort();
    return r;
  }
  return protocol.Finish(S_OK);
}

HRESULT KelChannelBrasken::Format(uint32_t storage, IProgressSink* sink) {
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.WaitReady();
  if (Succeeded(r)) r = protocol.Open();
  if (Succeeded(r)) r = protocol.Format(static_cast<uint16_t>(storage));
  if (Failed(r)) return r;
  // The number of progress answers is limited, so a player that never reaches 100 percent ends in
  // E_BAD_RESPONSE instead of an endless loop. The sink's answer is ignored, so it cannot cancel a
  // format.
  for (uint32_t frames = 0; frames < KelProtocol::kMaxProgressFrames; ++frames) {
    uint32_t percent = 0;
    r = protocol.WaitFormatProgress(&percent);
    if (Failed(r)) return r;
    if (sink != nullptr) sink->Progress(percent, 100);
    if (percent >= 100) return protocol.Finish(S_OK);
  }
  return E_BAD_RESPONSE;
}

HRESULT KelChannelBrasken::UpgradeFirmware(ISeekableStream* image, uint32_t /*flags*/, IProgressSink* sink) {
  if (image == nullptr) return E_INVALIDARG;
  uint64_t size64 = 0;
  HRESULT r = image->GetSize(&size64);
  if (Failed(r)) return r;
  // The start command takes a 32-bit size. The check comes before the narrowing cast, which would
  // otherwise turn an oversized image into a small number.
  if (size64 > 0xFFFFFFFFu) return E_OUT_OF_RANGE;
  const uint32_t size = static_cast<uint32_t>(size64);
  KelProtocol protocol(pipe_.get());
  r = protocol.Open();
  int32_t code = 0;
  if (Succeeded(r)) r = protocol.StartFirmwareUpgrade(size, &code, sink);
  if (Failed(r)) return r;
  std::vector<uint8_t> buffer(kKelFirmwareBlockSize);
  uint32_t sent = 0;
  // Counts the first pass as well as the restarts. With a limit of 3, the first pass and three
  // restarts go through, and a further request for the beginning gives up.
  uint32_t starts = 0;
  for (;;) {
    if (code == 0) {
      // The player asks for the image from its beginning (always before the first block).
      if (starts++ > kMaxFirmwareRestarts) {
        OSTAK_TRACE("player restarted the firmware image %u times; giving up\n", kMaxFirmwareRestarts);
        r = E_BAD_RESPONSE;
        break;
      }
      r = image->Seek(0);
      if (Failed(r)) break;
      sent = 0;
    }
    if (sink != nullptr) sink->Progress(sent, size);
    uint32_t filled = 0;
    bool eof = false;
    r = FillBuffer(image, buffer.data(), kKelFirmwareBlockSize, &filled, &eof);
    if (Failed(r)) break;
    // The end is noticed by an empty read one round after the last block, not through `eof`. The
    // code returned for that last block is thus examined first, and the player can still ask for
    // the image again. S_FALSE marks the finished image.
    if (filled == 0) {
      r = S_FALSE;
      break;
    }
    std::fill(buffer.begin() + filled, buffer.end(), 0);
    r = protocol.SendFirmwareBlock(buffer.data(), &code);
    if (Failed(r)) break;
    sent += filled;
  }
  if (sink != nullptr) sink->Progress(size, size);
  // Success and failure both come through here, and r is returned as the loop left it.
  protocol.CloseAll();
  return r;
}

HRESULT KelChannelBrasken::GetOwnerInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  // Settled before the session is opened, since an override of UsesUtf8 may need to query the
  // player itself.
  const bool utf8 = Utf8Texts();
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  std::vector<uint8_t> record(kKelOwnerRecordSize, 0);
  r = protocol.ReadOwnerInfo(record.data());
  if (Succeeded(r)) {
    for (const OwnerField& f : kOwnerFields)
      SetBagFieldText(info->get(), f.key, record.data() + f.offset, f.width, utf8);
  }
  std::fill(record.begin(), record.end(), 0);  // the password does not linger
  return protocol.Finish(r);
}

HRESULT KelChannelBrasken::SetOwnerInfo(AttributeBagHolder& info) {
  if (info.get() == nullptr) return E_INVALIDARG;
  const bool utf8 = Utf8Texts();
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  std::vector<uint8_t> record(kKelOwnerRecordSize, 0);
  // All fields are written in one record and nothing is read from the player first. To change one
  // text, the caller has to pass the others along too.
  for (const OwnerField& f : kOwnerFields)
    CopyRecordText(record.data() + f.offset, f.width, info.GetString(f.key), utf8);
  r = protocol.WriteOwnerInfo(record.data());
  std::fill(record.begin(), record.end(), 0);
  return protocol.Finish(r);
}

HRESULT KelChannelBrasken::SetClockFromLocalTime(int64_t utc_seconds) {
  return SetClock(LocalClockValue(utc_seconds), utc_seconds);
}

HRESULT KelChannelBrasken::SetClock(int64_t local_time, int64_t /*utc_time*/) {
  KelProtocol protocol(pipe_.get());
  // The player is given local time, cut to 32 bits; the UTC argument is not used.
  return protocol.SetClock(static_cast<uint32_t>(local_time));
}

HRESULT KelChannelBrasken::GetProductId(int32_t* product_id) {
  if (product_id == nullptr) return E_INVALIDARG;
  *product_id = static_cast<int32_t>(product_id_);
  return S_OK;
}

HRESULT KelChannelBrasken::GetButtonInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  uint32_t buttons = 0;
  const HRESULT r = protocol.GetButtonStatus(&buttons);
  // The bag is written on success alone, so a failed request leaves it as it was.
  if (Succeeded(r)) info->get()->SetInt("buttons", static_cast<int32_t>(buttons));
  return r;
}

HRESULT KelChannelBrasken::VendorCommand119(uint16_t value, uint8_t byte) {
  KelProtocol protocol(pipe_.get());
  return protocol.VendorCommand119(value, byte);
}

HRESULT KelChannelBrasken::GetWordList(std::vector<uint32_t>* words) {
  if (words == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  HRESULT r = protocol.Open();
  if (Failed(r)) return r;
  uint8_t buffer[128];
  r = protocol.ReadWordList(buffer, sizeof buffer);
  if (Failed(r)) return r;
  // Cleared once the read has succeeded, so the caller's list survives a failed call.
  words->clear();
  // The 128-byte buffer holds 32 words of 4 bytes. A zero word ends the list early; a full buffer
  // has no terminator and yields all 32.
  for (int i = 0; i < 32; ++i) {
    const uint32_t w = KelLe32(buffer + 4 * i);
    if (w == 0) break;
    words->push_back(w);
  }
  return protocol.Finish(r);
}

HRESULT KelChannelBrasken::GetBatteryInfo(AttributeBagHolder* info) {
  if (info == nullptr || info->get() == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  uint32_t level = 0;
  const HRESULT r = protocol.GetBatteryLevel(&level);
  if (Succeeded(r)) info->get()->SetInt("brasken_battery", static_cast<int32_t>(level));
  return r;
}

HRESULT KelChannelBrasken::SendText(const std::string& text, uint32_t value) {
  KelProtocol protocol(pipe_.get());
  // The value is cut to 16 bits: 0x10005 is sent as 5.
  return protocol.SendText(text, static_cast<uint16_t>(value));
}

HRESULT KelChannelBrasken::GetCounterMinutes(int32_t* minutes) {
  if (minutes == nullptr) return E_INVALIDARG;
  KelProtocol protocol(pipe_.get());
  uint32_t value = 0;
  const HRESULT r = protocol.GetCounterMinutes(&value);
  if (Succeeded(r)) *minutes = static_cast<int32_t>(value);
  return r;
}

HRESULT KelChannelBrasken::FileRecordToBag(AttributeBagHolder& file, const uint8_t* record2048) {
  if (file.get() == nullptr || record2048 == nullptr) return E_INVALIDARG;
  // Decoding is left to the subclass's RecordToBag. The buffer must really hold a full record,
  // since its size is not passed and cannot be checked.
  return RecordToBag(file.get(), record2048);
}

HRESULT KelChannelBrasken::Claim(uint32_t flag) {
  if (flag != 0) return pipe_->Close();
  HRESULT r = E_BUSY;
  // Only E_BUSY is worth another try; success and other errors return at once. The pause falls
  // between tries, so 15 tries sleep 14 times, 2.8 seconds in total at most.
  for (uint32_t attempt = 0; attempt < kClaimTries; ++attempt) {
    if (attempt != 0) host::Sleep(kClaimPauseMs);
    r = pipe_->Open();
    if (r != E_BUSY) return r;
  }
  return E_BUSY;
}

}  // namespace ostak
