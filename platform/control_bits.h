// "IControlBits": a table of named 64-bit masks under one lock. The masks named after a control
// name followed by ":c", ":f" and ":s" route that name's log messages; other names are plain
// debug masks. Also the shell command "debug".
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/containers.h"
#include "platform/interface.h"
#include "platform/result.h"

namespace ostak::platform {

class ControlBitsEnumeration {
 public:
  explicit ControlBitsEnumeration(std::vector<std::string> names) : names_(std::move(names)) {}
  // The next name, or null.
  const char* Next() { return at_ < names_.size() ? names_[at_++].c_str() : nullptr; }

 private:
  std::vector<std::string> names_;
  size_t at_ = 0;
};

class IControlBits : public IRInterface {
 public:
  using Out = std::function<void(const std::string&)>;
  IControlBits();

  PResult SetBits(const char* name, uint64_t bits);
  PResult ClearBits(const char* name, uint64_t bits);
  PResult Define(const char* name, uint64_t mask);
  // 0 with the mask; kControlUndefined and 0 for an unknown name.
  PResult GetMask(const char* name, uint64_t* out);
  uint64_t GetMaskValue(const char* name);
  PResult Remove(const char* name);
  ControlBitsEnumeration* Enumerate();
  void ReleaseEnumeration(ControlBitsEnumeration* e) { delete e; }

  // "debug name [bitmask]", "debug -c name", "debug -l": 0 done, 1 wrong use.
  int DebugCommand(int argc, const char* const* argv);
  // Where the commands print (standard output unless a test redirects it).
  void SetOutput(Out out) { out_ = std::move(out); }
  void Print(const std::string& text) { out_(text); }

 private:
  std::mutex mutex_;
  RHashTable<std::string, uint64_t> masks_;
  Out out_;
};

}  // namespace ostak::platform
