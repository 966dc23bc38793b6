// The schema of the music file database (".source.db"): its version, its 40 columns and its 33
// indexes, as constant tables. FileSource defines them in this order; the database benchmarks
// include the same tables to build a database of the same shape.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostak {

constexpr uint32_t kFileSourceSchemaVersion = 37;

// The root playlist's fid and the first fid handed out for new records.
constexpr uint32_t kRootPlaylistFid = 256;
constexpr uint32_t kFirstAllocatedFid = 288;
constexpr uint32_t kFidStep = 16;

struct FileSourceColumnDef {
  std::string_view name;
  uint32_t type;  // 0 integer, 1 string, 2 binary (SimpleDB column types)
};

constexpr size_t kFileSourceColumnCount = 40;
inline constexpr std::array<FileSourceColumnDef, kFileSourceColumnCount> kFileSourceColumns = {{
    {"fid", 0},
    {"tracknr", 0},
    {"length", 0},
    {"offset", 0},
    {"duration", 0},
    {"mtime", 0},
    {"ctime", 0},
    {"samplerate", 0},
    {"trailer", 0},
    {"file_id", 0},
    {"options", 0},
    {"bpm", 0},
    {"replay_gain_peak", 0},
    {"replay_gain_radio", 0},
    {"replay_gain_audiophile", 0},
    {"playlist", 2},
    {"cd_toc", 2},
    {"type", 1},
    {"path", 1},
    {"title", 1},
    {"artist", 1},
    {"year", 1},
    {"genre", 1},
    {"comment", 1},
    {"source", 1},
    {"bitrate", 1},
    {"codec", 1},
    {"rid", 1},
    {"state", 1},
    {"drm", 1},
    {"provider", 1},
    {"mood", 1},
    {"composer", 1},
    {"lyricist", 1},
    {"conductor", 1},
    {"ensemble", 1},
    {"remixed", 1},
    {"originalartist", 1},
    {"fid_generation", 0},
    {"image_path", 1},
}};

// One index: up to four column names, the unused ones empty.
struct FileSourceIndexDef {
  std::array<std::string_view, 4> columns;
  size_t size() const {
    size_t n = 0;
    while (n < columns.size() && !columns[n].empty()) ++n;
    return n;
  }
};

constexpr size_t kFileSourceIndexCount = 33;
inline constexpr std::array<FileSourceIndexDef, kFileSourceIndexCount> kFileSourceIndexes = {{
    {{"fid"}},
    {{"artist"}},
    {{"artist", "title"}},
    {{"artist", "source"}},
    {{"artist", "source", "tracknr"}},
    {{"artist", "tracknr"}},
    {{"source"}},
    {{"source", "tracknr"}},
    {{"source", "artist", "tracknr"}},
    {{"type", "artist"}},
    {{"type", "artist", "title"}},
    {{"type", "artist", "source"}},
    {{"type", "artist", "source", "tracknr"}},
    {{"type", "artist", "tracknr"}},
    {{"type", "source"}},
    {{"type", "source", "artist"}},
    {{"type", "source", "artist", "tracknr"}},
    {{"type", "source", "tracknr"}},
    {{"type", "source", "title"}},
    {{"type", "genre", "artist", "title"}},
    {{"type", "genre", "artist"}},
    {{"type", "genre", "title"}},
    {{"type", "genre"}},
    {{"type", "title"}},
    {{"type", "year"}},
    {{"genre"}},
    {{"genre", "title"}},
    {{"year"}},
    {{"year", "title"}},
    {{"path"}},
    {{"title"}},
    {{"rid"}},
    {{"type"}},
}};

// Columns the database keeps for itself: never handed to a tag writer.
inline constexpr std::array<std::string_view, 4> kFileSourceInternalColumns = {"state", "fid_generation", "image_path",
                                                                               "cd_toc"};

// The columns whose index keys FileSource folds with FoldKey ("artist"
// gets ArticleFoldKey and "path" PathSeparatorKey).
inline constexpr std::array<std::string_view, 7> kFileSourceFoldKeyColumns = {
    "mood", "composer", "lyricist", "conductor", "ensemble", "remixed", "originalartist"};

}  // namespace ostak
