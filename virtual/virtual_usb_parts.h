// The parts the virtual players behind the vendor USB pipe (the older-generation pipe player and
// the FX2 disk player) have in common: reading the keys of their declaration section, the
// gone and busy answers of the host layer's contract, and the bulk IN pipe served from a queue of
// replies.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/config_file.h"

namespace ostak::host {

// Whole numbers of a declaration: decimal, or hexadecimal with "0x" (strtoll's base 0), nothing
// after them. False for anything else, leaving *value alone.
bool ParseDeclarationNumber(const std::string& text, int64_t* value);

// The keys of one declaration section. A key that is absent (or, for a number, does not parse)
// leaves the value it would set at its default.
class DeclarationKeys {
 public:
  DeclarationKeys(const IniDocument& ini, const std::string& section) : ini_(ini), section_(section) {}

  void Text(const char* key, std::string* out) const {
    std::string v;
    if (ini_.GetString(section_, key, &v)) *out = v;
  }
  template <typename T>
  void Number(const char* key, T* out) const {
    std::string v;
    int64_t n = 0;
    if (ini_.GetString(section_, key, &v) && ParseDeclarationNumber(v, &n)) *out = static_cast<T>(n);
  }

 private:
  const IniDocument& ini_;
  const std::string& section_;
};

// False while the device is present; otherwise sets ERROR_DEVICE_NOT_CONNECTED and answers true.
bool ReportGone(bool present);

// Opens the device: ERROR_BUSY (and false) while it is open already or for the first
// `busy_opens` attempts, counted in *opens_refused.
bool OpenUnlessBusy(bool* open, uint32_t* opens_refused, uint32_t busy_opens);

// One bulk IN transfer from the queue of replies: at most `length` bytes of the front reply (a
// transfer never runs into the next reply), which leaves the queue once all of it is read.
// ERROR_TIMEOUT (and false) when nothing is queued.
bool ReadQueuedReply(std::deque<std::vector<uint8_t>>* replies, uint8_t* buffer, uint32_t length, uint32_t* got);

}  // namespace ostak::host
