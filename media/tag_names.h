// The attribute names tag readers report through ITagSink and tag writers take through
// ITagWriter::SetTag (lowercase ASCII), and the codec names of "codec". Names the music
// database has no column for ("subtitle" ... "copy") are dropped by it.
#pragma once

namespace ostak::tag {

// Descriptive text (SetString), UTF-8.
inline constexpr char kTitle[] = "title";
inline constexpr char kArtist[] = "artist";
inline constexpr char kSource[] = "source";  // the album
inline constexpr char kGenre[] = "genre";
inline constexpr char kComment[] = "comment";
inline constexpr char kYear[] = "year";        // SetInt for WAV and numeric WMA descriptors
inline constexpr char kTrackNr[] = "tracknr";  // SetInt for WAV and WMA numbers
inline constexpr char kFileId[] = "file_id";   // the same value as "tracknr" (MP3, WMA)

// Further credits and tempo (SetString).
inline constexpr char kComposer[] = "composer";
inline constexpr char kEnsemble[] = "ensemble";
inline constexpr char kConductor[] = "conductor";
inline constexpr char kRemixed[] = "remixed";
inline constexpr char kOriginalArtist[] = "originalartist";
inline constexpr char kLyricist[] = "lyricist";
inline constexpr char kMood[] = "mood";
inline constexpr char kBpm[] = "bpm";
inline constexpr char kProvider[] = "provider";  // content distributor (WMA)

// ReplayGain values (SetString; FLAC, Ogg).
inline constexpr char kReplayGainPeak[] = "replay_gain_peak";
inline constexpr char kReplayGainRadio[] = "replay_gain_radio";
inline constexpr char kReplayGainAudiophile[] = "replay_gain_audiophile";

// Reported without a column in the music database (SetString).
inline constexpr char kSubtitle[] = "subtitle";
inline constexpr char kPartOfSet[] = "partofset";
inline constexpr char kPartName[] = "partname";
inline constexpr char kIsrc[] = "isrc";
inline constexpr char kKey[] = "key";
inline constexpr char kLanguage[] = "language";
inline constexpr char kSourceMedia[] = "sourcemedia";
inline constexpr char kSourceSort[] = "sourcesort";
inline constexpr char kArtistSort[] = "artistsort";
inline constexpr char kTitleSort[] = "titlesort";
inline constexpr char kCopyright[] = "copyright";  // "yes" / "no"
inline constexpr char kCopy[] = "copy";            // "yes" / "no"

// Audio facts.
inline constexpr char kCodec[] = "codec";            // S: one of the codec names below
inline constexpr char kSampleRate[] = "samplerate";  // I: samples per second
inline constexpr char kDuration[] = "duration";      // I: milliseconds
inline constexpr char kBitrate[] = "bitrate";        // S: FormatBitrateText
inline constexpr char kLength[] = "length";          // I: file size in bytes (FLAC, WAV)
inline constexpr char kOffset[] = "offset";          // I: byte offset of the first audio frame
inline constexpr char kTrailer[] = "trailer";        // I: bytes of trailing tags after the audio
inline constexpr char kOptions[] = "options";        // I: kOptionsPicture when a picture is embedded
inline constexpr char kDrm[] = "drm";                // S: "msasf" for a protected ASF file
inline constexpr char kRid[] = "rid";                // S: the recording identity (ComputeAudioRid)

// "options" value of a file carrying an attached picture.
inline constexpr int kOptionsPicture = 4096;

// Values of "codec".
inline constexpr char kCodecMp3[] = "mp3";
inline constexpr char kCodecFlac[] = "flac";
inline constexpr char kCodecVorbis[] = "vorbis";
inline constexpr char kCodecWave[] = "wave";
inline constexpr char kCodecWaveImaAdpcm[] = "wave-ima-adpcm";
inline constexpr char kCodecWma[] = "wma";

}  // namespace ostak::tag
