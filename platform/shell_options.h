// Option parsing for the platform's shell commands, kept in the parser object (no global state):
// letters after "-" in the arguments after the command name, parsing ending at the first
// argument that does not begin with "-"; a letter followed by ":" in the option string takes an
// argument (the rest of the word or the next argument). And the commands' number reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ostak::platform {

class ShellOptions {
 public:
  using Out = std::function<void(const std::string&)>;
  ShellOptions(int argc, const char* const* argv, const char* spec, Out out);
  // The next option letter; '?' for an unknown one (after printing "-%c: unknown option\n",
  // silently for '?' itself); -1 at the end of the options, also after a missing argument
  // ("-%c requires argument\n", with missing() set).
  int Next();
  const char* argument() const { return argument_; }
  // The index of the first operand once Next has answered -1.
  int operand_index() const { return index_; }
  bool missing() const { return missing_; }
  // The letter of the last unknown option.
  char unknown() const { return unknown_; }

 private:
  int argc_;
  const char* const* argv_;
  const char* spec_;
  Out out_;
  int index_ = 1;
  int offset_ = 0;  // position inside the current word
  const char* argument_ = nullptr;
  bool missing_ = false;
  char unknown_ = 0;
};

// Reads a number: an optional "0x", hexadecimal digits in either case up to the first other
// character, then an optional k, m or g (either case) multiplying by 2^10, 2^20 or 2^30.
uint64_t ParseShellValue(const char* text);

}  // namespace ostak::platform
