// The Vorbis comment name table.
#include "media/ogg/vorbis_names.h"

namespace ostak {
namespace {

// Translates names by a linear search of one table, read in either direction. A row with an empty
// comment marks a reserved attribute, and a name found in no row passes through unchanged.
struct VorbisNameRow {
  std::string_view comment;  // empty: never written or reported
  std::string_view attribute;
};

constexpr VorbisNameRow kVorbisNameTable[] = {
    {"date", "year"},
    {"album", "source"},
    {"tracknumber", "tracknr"},
    {"version", "subtitle"},
    {"replaygain_track_peak", "replay_gain_peak"},
    {"replaygain_track_gain", "replay_gain_radio"},
    {"replaygain_album_gain", "replay_gain_audiophile"},
    {"", "type"},
    {"", "playlist"},
    {"", "options"},
    {"", "file_id"},
    {"", "trailer"},
    {"", "offset"},
    {"", "samplerate"},
    {"", "bitrate"},
    {"", "duration"},
    {"", "length"},
    {"", "fid"},
    {"", "rid"},
    {"", "path"},
    {"", "mtime"},
    {"", "ctime"},
    {"", "state"},
    {"", "codec"},
    {"", "copyright"},
    {"", "copy"},
    {"", "drm"},
};
// Adding or dropping a row breaks the build until this count is changed too.
static_assert(std::size(kVorbisNameTable) == 27);

}  // namespace

std::string AttributeToCommentName(std::string_view attribute) {
  for (const VorbisNameRow& row : kVorbisNameTable) {
    if (row.attribute == attribute) return std::string(row.comment);
  }
  return std::string(attribute);
}

std::string CommentNameToAttribute(std::string_view lowercased_name) {
  for (const VorbisNameRow& row : kVorbisNameTable) {
    // Without the test for an empty comment, an empty name would match the first reserved row and
    // report "type".
    if (!row.comment.empty() && row.comment == lowercased_name) return std::string(row.attribute);
  }
  // Reserved attributes are dropped here: "codec" gives the empty text, while "year" maps to
  // "date" and so is reported as "year".
  if (AttributeToCommentName(lowercased_name).empty()) return {};
  return std::string(lowercased_name);
}

}  // namespace ostak
