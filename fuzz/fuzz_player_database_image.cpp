// Fuzz target: the older disk players' database image over arbitrary bytes. The reader and its
// cursors walk every category of the raw image, and Load either refuses it or takes its records,
// whose rebuilt image must load back to the same image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/pipe/player_database_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  PlayerDatabaseReader reader;
  reader.Attach(data, size);
  for (int32_t mode = 0; mode < 3; ++mode) {
    for (int32_t c = 0; c < kImageCategoryCount; ++c) {
      ImageCursor cursor;
      int steps = 0;
      for (int32_t at = reader.Start(&cursor, mode, c); at == kImageOk && steps < 4096; at = reader.Next(&cursor)) {
        ImageValue v;
        reader.GetValue(cursor, &v);
        uint32_t fid = 0;
        if (reader.GetRecord(cursor, &fid) == kImageOk) {
          for (int32_t f = 0; f < kImageTrackFieldCount; ++f) reader.GetField(fid, f, &v);
        }
        ++steps;
      }
    }
  }
  PlayerDatabaseImage db;
  if (db.Load(data, size) != S_OK) return 0;
  const std::vector<uint8_t> built = db.GetImage();
  PlayerDatabaseImage again;
  if (again.Load(built.data(), built.size()) != S_OK) __builtin_trap();
  if (again.GetImage() != built) __builtin_trap();
  size_t records = 0;
  if (db.Enumerate([&](IAttributeSet*) { return ++records, S_OK; }) != S_OK) __builtin_trap();
  if (records != db.track_count() + db.list_count()) __builtin_trap();
  return 0;
}
