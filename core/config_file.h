// In-memory models of INI-style text ("[section]" lines and "key=value" lines).
//
// DynamicConfigFile keeps the text line by line, so comments and order survive editing; it
// sits behind IConfigFile and a lock (the PLS playlist reader loads playlists through it).
// IniDocument keeps only (section, key, value) entries in insertion order and renders a fresh
// text (the mass-storage device's "DriveInfo" drive map, the virtual-player declarations).
// Neither touches files: callers pass the text in and take it out. Both accept any text
// (outside input) without failing; lines ending in CR LF read like lines ending in LF.
// Sections and keys compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/object.h"
#include "core/trace.h"

namespace ostak {

class IConfigFile : public IObject {
 public:
  ~IConfigFile() override = default;
  // True and the value when the key exists in the section.
  virtual bool GetString(std::string_view section, std::string_view key, std::string* value) const = 0;
  // True only when the value starts with at least one digit ("0x" prefix: hexadecimal); only
  // then is *value written.
  virtual bool GetInt(std::string_view section, std::string_view key, int32_t* value) const = 0;
  // Formats the value with "%d" and calls SetString.
  virtual void SetInt(std::string_view section, std::string_view key, int32_t value);
  virtual void SetString(std::string_view section, std::string_view key, std::string_view value) = 0;
  // Reserved operation; does nothing in every implementation.
  virtual void Flush() {}
};

class DynamicConfigFile : public IConfigFile {
 public:
  enum class LineKind : int32_t { kOther = 0, kSection = 1, kKeyValue = 2 };
  struct Line {
    LineKind kind = LineKind::kOther;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  DynamicConfigFile();
  ~DynamicConfigFile() override;
  DynamicConfigFile(const DynamicConfigFile&) = delete;
  DynamicConfigFile& operator=(const DynamicConfigFile&) = delete;

  // Replaces the content with the lines of `text` (split at LF, blanks, tabs, CR and LF
  // trimmed from both ends). Empty and '#'/';' lines are comments, "[...]" lines sections,
  // lines with '=' keys; any other line is kept as the comment "; ??? " + line.
  void Load(std::string_view text);
  // Removes every line.
  void Clear();

  bool GetString(std::string_view section, std::string_view key, std::string* value) const override;
  bool GetInt(std::string_view section, std::string_view key, int32_t* value) const override;
  // Replaces the key's line; or inserts key=value right after the section's first line; or
  // appends "[section]" and the key line at the end.
  void SetString(std::string_view section, std::string_view key, std::string_view value) override;

  // Read-only views: the lines as held, and the text they make (each line followed by LF).
  std::vector<Line> Lines() const;
  std::string Text() const;

 private:
  // Index of the key's line, or -1.
  int64_t FindKeyLocked(std::string_view section, std::string_view key) const;
  // Index of the section's first line, or -1.
  int64_t FindSectionLocked(std::string_view section) const;

  mutable NamedLock lock_{"DynamicConfigFile"};
  std::vector<Line> lines_;
};

// Not locked: one thread uses a document at a time.
class IniDocument {
 public:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
    bool operator==(const Entry&) const = default;
  };

  // Adds the entries of `text` to the document (existing keys are overwritten). A line
  // "[name]" sets the current section (none before the first: ""); a line with '=' gives key
  // (before the first '=') and value (after it), set when section and key are plain ASCII.
  // Other lines are ignored; nothing is trimmed except the CR of a CR LF line end.
  void Parse(std::string_view text);

  // The first entry with that section and key.
  bool GetString(std::string_view section, std::string_view key, std::string* value) const;
  // True whenever the entry exists; "0x" prefix reads hexadecimal, a value without digits 0.
  bool GetInt(std::string_view section, std::string_view key, int32_t* value) const;
  // Replaces the existing entry's value or appends a new entry.
  void SetString(std::string_view section, std::string_view key, std::string_view value);
  void SetInt(std::string_view section, std::string_view key, int32_t value);

  // Renders the entries in order: "[section]\n" whenever the section changes (not before
  // leading entries of section ""), then "key=value\n" per entry. Replaces *out.
  void Write(std::string* out) const;
  std::string Write() const;

  // Conveniences for readers of declaration files.
  std::string GetStringOr(std::string_view section, std::string_view key, std::string_view fallback) const;
  int32_t GetIntOr(std::string_view section, std::string_view key, int32_t fallback) const;
  bool HasSection(std::string_view section) const;
  // Distinct section names in order of first appearance (spelling of the first appearance);
  // a section without keys holds no entry and is not listed.
  std::vector<std::string> SectionNames() const;
  // The keys of one section in insertion order.
  std::vector<std::string> KeysOf(std::string_view section) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  const Entry* Find(std::string_view section, std::string_view key) const;

  std::vector<Entry> entries_;
  // Case-folded (section, key) -> entry index, so that parsing a large text stays linear.
  std::unordered_map<std::string, size_t> index_;
};

// Sections and keys compare like this: equal lengths and equal bytes ignoring ASCII case.
bool ConfigNameEquals(std::string_view a, std::string_view b);

}  // namespace ostak
