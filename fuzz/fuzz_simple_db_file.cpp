// Fuzz target: a SimpleDB over an arbitrary database file, opened for writing as the music file
// database opens it, with and without a closed-cleanly stamp that matches the bytes (with the
// stamp the open reads only the meta and root pages; every other page is checked as the library
// reads it in; the stamp covers the free list, which a stamped input therefore leaves empty).
// Byte 0 chooses the stamp; the rest is the file. Every walk the holder makes (the
// table, each single-column index in order, a grouped count) runs twice: a walk that answers
// success both times reads the same rows, and one that succeeded first succeeds again while no
// damage was seen. Then a record is committed and the file synced and closed; none of it may
// crash, whatever the pages hold.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/simple_db.h"
#include "db/simple_rs.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The folder of the file, made once per run and removed with it at exit.
class Folder {
 public:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostak-fuzzdb-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
  return ok;
}

struct WalkResult {
  ostak::HRESULT hr = ostak::S_OK;
  std::vector<std::string> rows;
};

// One walk of a query: the key text of every row (the count and group values for a count).
WalkResult Walk(ostak::SimpleDB& db, int kind, const std::string& column) {
  using namespace ostak;
  WalkResult result;
  RefPtr<IQuery> q;
  result.hr = db.CreateQuery(&q);
  if (Failed(result.hr)) return result;
  if (kind == 1) q->AddOrderColumn(column);
  if (kind == 2) q->AddGroupColumn(column);
  RefPtr<IAttributeSet> rs;
  result.hr = q->Execute(&rs);
  for (size_t guard = 0; Succeeded(result.hr) && rs && !rs->IsAtEnd() && guard < 20000; ++guard) {
    result.rows.push_back(kind == 2 ? rs->GetString(0) + "#" + std::to_string(rs->GetInt("count")) : rs->GetKeyText());
    result.hr = rs->MoveNext();
  }
  return result;
}

std::vector<WalkResult> ReadAll(ostak::SimpleDB& db) {
  std::vector<WalkResult> walks;
  walks.push_back(Walk(db, 0, std::string()));
  const auto& columns = db.columns();
  for (const ostak::SimpleDBIndex& index : db.indexes()) {
    if (index.size() != 1 || index[0] >= columns.size()) continue;
    walks.push_back(Walk(db, 1, columns[index[0]].name));
    if (columns[index[0]].type == ostak::kDbColumnString) walks.push_back(Walk(db, 2, columns[index[0]].name));
  }
  return walks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  static Folder folder;
  if (folder.path().empty() || size < 1) return 0;
  const std::string path = folder.path() + "/f.db";
  ::unlink((path + "-journal").c_str());
  std::vector<uint8_t> file(data + 1, data + size);
  // A matching stamp stands for a file this store closed: its free list, which the stamp's
  // digest covers, is as the library left it, so only the pages' bytes are arbitrary. The
  // free list of a stamped input is therefore made empty (the one list sound for any tree).
  const bool stamped = (data[0] & 1) != 0;
  if (stamped && file.size() >= 16) std::memset(file.data() + 12, 0, 4);
  if (!WriteFile(path, file.data(), file.size())) return 0;
  if (stamped) BerkeleyDb::StampClosedCleanly(path.c_str());

  SimpleDB db;
  db.SetCacheSize(1u << 20);
  if (Failed(db.Open(path.c_str(), BerkeleyDb::kRead | BerkeleyDb::kWrite | BerkeleyDb::kCreate))) return 0;
  uint32_t version = 0;
  db.GetSchemaVersion(&version);
  const std::vector<WalkResult> first = ReadAll(db);
  const std::vector<WalkResult> second = ReadAll(db);
  Check(first.size() == second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (Succeeded(first[i].hr) && !db.store()->damage_seen()) Check(Succeeded(second[i].hr));
    if (Succeeded(first[i].hr) && Succeeded(second[i].hr)) Check(first[i].rows == second[i].rows);
  }

  // A commit as the holder makes one: a new id, every column set.
  RefPtr<IAttributeSet> rs;
  if (Succeeded(db.CreateRecord(&rs))) {
    rs->Clear();
    for (size_t c = 0; c < db.columns().size() && c < 64; ++c) {
      const int32_t n = static_cast<int32_t>(c);
      switch (db.columns()[c].type) {
        case kDbColumnInt: rs->SetInt(n, 1000 + n); break;
        case kDbColumnString: rs->SetString(n, "text " + std::to_string(c)); break;
        default: rs->SetBinary(n, "bin", 3); break;
      }
    }
    rs->Commit();
  }
  db.Sync();
  db.Close();
  return 0;
}
