// INI-style text models: the line-keeping DynamicConfigFile and the entry-keeping IniDocument.
#include "core/config_file.h"

#include <cstdio>
#include <unordered_set>

#include "core/number_parse.h"
#include "core/text.h"

namespace ostak {

namespace {

// Bytes outside A to Z pass unchanged, so names with non-ASCII letters match only when those bytes
// are identical.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsTrimmed(s[b])) ++b;
  while (e > b && IsTrimmed(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The minimum of two characters lets callers strip the brackets with size() - 2 without underflow.
// "[]" passes and names the empty section; a lone "[" does not.
bool IsSectionText(std::string_view s) { return s.size() >= 2 && s.front() == '[' && s.back() == ']'; }

// Sections and keys of an IniDocument must be plain ASCII. The ANSI code page is UTF-8, so
// the conversion of names between it and UTF-8 (for writing and parsing) is the identity.
bool IsPlainAscii(std::string_view s) { return ClassifyText(s) == 0; }

// The prefix must come first: "-0x10" does not count, so DynamicConfigFile::GetInt reads it in
// base 10.
bool HasHexPrefix(std::string_view v) { return v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X'); }

std::string FormatInt(int32_t value) {
  // The longest result, "-2147483648", needs 11 characters and a terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(value));
  return buf;
}

// The index key of (section, key): both case-folded, the section length-prefixed so that no
// two pairs share a key.
std::string IndexKey(std::string_view section, std::string_view key) {
  // Without the length, ("ab", "c") and ("a", "bc") would both give "abc"; with it they give
  // "2:abc" and "1:abc".
  std::string k = std::to_string(section.size());
  k += ':';
  for (char c : section) k += LowerAscii(c);
  for (char c : key) k += LowerAscii(c);
  return k;
}

// Calls `line` for every line of `text`: each ends before an LF; a last piece without LF
// counts only when it is not empty.
template <typename F>
void ForEachLine(std::string_view text, F&& line) {
  size_t start = 0;
  // "a\n\nb" yields "a", "" and "b", while "a\n" yields just "a". The pieces are views into text,
  // so a callback must copy what it keeps.
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      line(text.substr(start));
      return;
    }
    line(text.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace

bool ConfigNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// IConfigFile

void IConfigFile::SetInt(std::string_view section, std::string_view key, int32_t value) {
  SetString(section, key, FormatInt(value));
}

// ---------------------------------------------------------------------------------------------
// DynamicConfigFile

DynamicConfigFile::DynamicConfigFile() = default;

DynamicConfigFile::~DynamicConfigFile() {
  ScopedLock hold(lock_);
  lines_.clear();
}

void DynamicConfigFile::Clear() {
  ScopedLock hold(lock_);
  lines_.clear();
}

void DynamicConfigFile::Load(std::string_view text) {
  Clear();
  ScopedLock hold(lock_);
  ForEachLine(text, [this](std::string_view raw) {
    std::string_view t = Trim(raw);
    Line line;
    // The order of these tests decides mixed cases: "#x=1" stays a comment, and "[a=b]" is a
    // section although it contains '='. The finders rely on the result: a kSection line has both
    // brackets and a kKeyValue line has an '='.
    if (t.empty() || t.front() == '#' || t.front() == ';') {
      line.kind = LineKind::kOther;
      line.text.assign(t);
    } else if (IsSectionText(t)) {
      line.kind = LineKind::kSection;
      line.text.assign(t);
    } else if (t.find('=') != std::string_view::npos) {
      line.kind = LineKind::kKeyValue;
      line.text.assign(t);
    } else {
      // An unreadable line is kept, turned into a comment.
      line.kind = LineKind::kOther;
      line.text = "; ??? ";
      line.text.append(t);
    }
    lines_.push_back(std::move(line));
  });
}

// Call with lock_ held; the returned index holds only until lines_ changes. The first matching
// header wins, and -1 means none.
int64_t DynamicConfigFile::FindSectionLocked(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.kind != LineKind::kSection) continue;
    std::string_view name(l.text);
    if (ConfigNameEquals(name.substr(1, name.size() - 2), section)) return static_cast<int64_t>(i);
  }
  return -1;
}

int64_t DynamicConfigFile::FindKeyLocked(std::string_view section, std::string_view key) const {
  // A section that occurs several times is searched at each occurrence in turn.
  for (size_t i = 0; i < lines_.size(); ++i) {
    const Line& s = lines_[i];
    if (s.kind != LineKind::kSection) continue;
    std::string_view name(s.text);
    if (!ConfigNameEquals(name.substr(1, name.size() - 2), section)) continue;
    // The next header of whatever name ends this occurrence; the outer loop then looks for a
    // further one. The first matching key wins. Only the ends of a line were trimmed, so "a = 1"
    // has the key "a " and does not match "a".
    for (size_t j = i + 1; j < lines_.size() && lines_[j].kind != LineKind::kSection; ++j) {
      const Line& k = lines_[j];
      if (k.kind != LineKind::kKeyValue) continue;
      std::string_view t(k.text);
      if (ConfigNameEquals(t.substr(0, t.find('=')), key)) return static_cast<int64_t>(j);
    }
  }
  return -1;
}

bool DynamicConfigFile::GetString(std::string_view section, std::string_view key, std::string* value) const {
  ScopedLock hold(lock_);
  int64_t at = FindKeyLocked(section, key);
  if (at < 0) return false;
  const std::string& t = lines_[static_cast<size_t>(at)].text;
  // The value starts after the first '=', so "a=b=c" gives "b=c" for the key "a".
  if (value) value->assign(t, t.find('=') + 1);
  return true;
}

bool DynamicConfigFile::GetInt(std::string_view section, std::string_view key, int32_t* value) const {
  // GetString takes lock_ again while it is held here, so lock_ has to be recursive.
  ScopedLock hold(lock_);
  std::string text;
  if (!GetString(section, key, &text)) return false;
  size_t used = 0;
  int32_t v = Strtol32(text, HasHexPrefix(text) ? 16 : 10, &used);
  // When no character could be read as a number the key counts as missing, and *value keeps what
  // the caller put there.
  if (used == 0) return false;
  if (value) *value = v;
  return true;
}

void DynamicConfigFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  ScopedLock hold(lock_);
  std::string text(key);
  text += '=';
  text.append(value);
  int64_t at = FindKeyLocked(section, key);
  if (at >= 0) {
    // The whole line is replaced, so the key takes the caller's spelling while its place in the
    // file stays.
    lines_[static_cast<size_t>(at)].text = std::move(text);
    return;
  }
  // Only the first occurrence of a section receives new keys. As each goes directly below the
  // header, keys added one after another end up in reverse order.
  at = FindSectionLocked(section);
  if (at >= 0) {
    // New keys come first in their section.
    lines_.insert(lines_.begin() + at + 1, Line{LineKind::kKeyValue, std::move(text)});
    return;
  }
  std::string head = "[";
  head.append(section);
  head += ']';
  lines_.push_back(Line{LineKind::kSection, std::move(head)});
  lines_.push_back(Line{LineKind::kKeyValue, std::move(text)});
}

std::vector<DynamicConfigFile::Line> DynamicConfigFile::Lines() const {
  // The copy is made under the lock, so the caller can walk it while other threads change the
  // model.
  ScopedLock hold(lock_);
  return lines_;
}

std::string DynamicConfigFile::Text() const {
  ScopedLock hold(lock_);
  std::string out;
  for (const Line& l : lines_) {
    out += l.text;
    // The last line gets an LF too, even when the loaded text had none.
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// IniDocument

void IniDocument::Parse(std::string_view text) {
  // Keys before the first header belong to the empty section. Existing entries are not cleared, so
  // parsing a second text merges it over the first.
  std::string section;
  ForEachLine(text, [&](std::string_view line) {
    // A CR LF line end reads like an LF one (files edited on Windows).
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (IsSectionText(line)) {
      section.assign(line.substr(1, line.size() - 2));
      return;
    }
    size_t eq = line.find('=');
    // Blank lines and others without '=' are dropped, so Write cannot reproduce them.
    if (eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    // Only names must be ASCII; a value may hold other text. A repeated key takes its last value,
    // whereas DynamicConfigFile reads the first.
    if (IsPlainAscii(section) && IsPlainAscii(key)) SetString(section, key, line.substr(eq + 1));
  });
}

// The pointer leads into entries_, so a later SetString that appends may invalidate it.
const IniDocument::Entry* IniDocument::Find(std::string_view section, std::string_view key) const {
  auto it = index_.find(IndexKey(section, key));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

bool IniDocument::GetString(std::string_view section, std::string_view key, std::string* value) const {
  const Entry* e = Find(section, key);
  if (!e) return false;
  if (value) *value = e->value;
  return true;
}

bool IniDocument::GetInt(std::string_view section, std::string_view key, int32_t* value) const {
  const Entry* e = Find(section, key);
  if (!e) return false;
  if (value) *value = ParseIntAuto(e->value);
  return true;
}

void IniDocument::SetString(std::string_view section, std::string_view key, std::string_view value) {
  // The index records the position that the push_back below fills, so the two must stay together.
  // For a known pair just the value changes, and the first spelling of section and key remains.
  auto [it, added] = index_.try_emplace(IndexKey(section, key), entries_.size());
  if (!added) {
    entries_[it->second].value.assign(value);
    return;
  }
  entries_.push_back(Entry{std::string(section), std::string(key), std::string(value)});
}

void IniDocument::SetInt(std::string_view section, std::string_view key, int32_t value) {
  SetString(section, key, FormatInt(value));
}

void IniDocument::Write(std::string* out) const {
  std::string text;
  std::string_view last;  // nothing written yet counts as the empty section
  for (const Entry& e : entries_) {
    // A header is written whenever the section differs from the previous entry's. Entries in the
    // order A, B, A therefore give three headers, which Parse joins again under the same index
    // keys.
    if (e.section != last) {
      text += '[';
      text += e.section;
      text += "]\n";
      last = e.section;
    }
    text += e.key;
    text += '=';
    text += e.value;
    text += '\n';
  }
  *out = std::move(text);
}

std::string IniDocument::Write() const {
  std::string out;
  Write(&out);
  return out;
}

std::string IniDocument::GetStringOr(std::string_view section, std::string_view key, std::string_view fallback) const {
  const Entry* e = Find(section, key);
  // An entry with an empty value counts as present and returns "", not the fallback.
  return e ? e->value : std::string(fallback);
}

int32_t IniDocument::GetIntOr(std::string_view section, std::string_view key, int32_t fallback) const {
  int32_t v = 0;
  // The fallback applies only when the entry is missing; text that is not a number still gives
  // whatever ParseIntAuto returns.
  return GetInt(section, key, &v) ? v : fallback;
}

bool IniDocument::HasSection(std::string_view section) const {
  // Sections exist only through their entries, so a header parsed without usable keys is not
  // found.
  for (const Entry& e : entries_) {
    if (ConfigNameEquals(e.section, section)) return true;
  }
  return false;
}

std::vector<std::string> IniDocument::SectionNames() const {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const Entry& e : entries_) {
    // An empty key reduces the index key to the folded section, so "Main" and "MAIN" are listed
    // once, in the spelling that came first.
    if (seen.insert(IndexKey(e.section, {})).second) names.push_back(e.section);
  }
  return names;
}

std::vector<std::string> IniDocument::KeysOf(std::string_view section) const {
  std::vector<std::string> keys;
  for (const Entry& e : entries_) {
    // Keys come in the order they were first set, without duplicates, because SetString keeps one
    // entry for each folded pair.
    if (ConfigNameEquals(e.section, section)) keys.push_back(e.key);
  }
  return keys;
}

}  // namespace ostak
