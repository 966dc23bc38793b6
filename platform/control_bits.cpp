// The control-bits table and the "debug" command.
#include "platform/control_bits.h"

#include <cinttypes>
#include <cstdio>

#include "platform/shell_options.h"

namespace ostak::platform {

namespace {
// Keeps named 64-bit masks and lets a shell command show and change them. The table is read and
// changed under one mutex, and each public call takes it once, so DebugCommand goes through those
// calls without holding it. Listing works on a copied set of names, looked up again one by one.
// Text goes through out_, which starts as standard output, flushed after each piece.
void ToStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
// Declared apart from its definition because GCC rejects the attribute in this position on a
// definition.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  // Longer text is cut to 255 characters and still terminated.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}
}  // namespace

IControlBits::IControlBits() : out_(ToStdout) {}

PResult IControlBits::SetBits(const char* name, uint64_t bits) {
  if (!name) return kFsBadParameter;
  std::lock_guard<std::mutex> l(mutex_);
  if (uint64_t* m = masks_.Find(name))
    *m |= bits;
  else
    masks_.Insert(name, bits);
  return kOk;
}

PResult IControlBits::ClearBits(const char* name, uint64_t bits) {
  if (!name) return kFsBadParameter;
  std::lock_guard<std::mutex> l(mutex_);
  // Clearing an unknown name defines it with mask 0, so GetMask then succeeds.
  if (uint64_t* m = masks_.Find(name))
    *m &= ~bits;
  else
    masks_.Insert(name, 0);
  return kOk;
}

PResult IControlBits::Define(const char* name, uint64_t mask) {
  if (!name) return kFsBadParameter;
  std::lock_guard<std::mutex> l(mutex_);
  if (uint64_t* m = masks_.Find(name))
    *m = mask;
  else
    masks_.Insert(name, mask);
  return kOk;
}

PResult IControlBits::GetMask(const char* name, uint64_t* out) {
  std::lock_guard<std::mutex> l(mutex_);
  const uint64_t* m = name ? masks_.Find(name) : nullptr;
  // The value is copied under the lock, since Remove could free the entry afterwards.
  if (out) *out = m ? *m : 0;
  return m ? kOk : kControlUndefined;
}

uint64_t IControlBits::GetMaskValue(const char* name) {
  uint64_t v = 0;
  GetMask(name, &v);
  return v;
}

PResult IControlBits::Remove(const char* name) {
  if (!name) return kFsBadParameter;
  std::lock_guard<std::mutex> l(mutex_);
  // An absent name is no error.
  masks_.Remove(name);
  return kOk;
}

ControlBitsEnumeration* IControlBits::Enumerate() {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> l(mutex_);
  masks_.ForEach([&](const std::string& k, uint64_t&) { names.push_back(k); });
  // The caller owns the snapshot and returns it through ReleaseEnumeration; names come in bucket
  // order, unsorted.
  return new ControlBitsEnumeration(std::move(names));
}

int IControlBits::DebugCommand(int argc, const char* const* argv) {
  const char* usage = "usage: debug name [bitmask]\n       debug -c name\n       debug -l\n";
  ShellOptions opts(argc, argv, "cl", out_);
  bool clear = false, list = false, wrong = false, help = false;
  for (int c; (c = opts.Next()) != -1;) {
    if (c == 'c')
      clear = true;
    else if (c == 'l')
      list = true;
    else if (c == '?')
      (opts.unknown() == '?' ? help : wrong) = true;
  }
  if (opts.missing()) wrong = true;
  const int operands = argc - opts.operand_index();
  const char* const* op = argv + opts.operand_index();
  // Help wins over a wrong option, so the status is then 0.
  if (help) {
    out_(usage);
    return 0;
  }
  if (wrong) {
    out_(usage);
    return 1;
  }
  if (list) {
    std::vector<std::string> names;
    {
      ControlBitsEnumeration* e = Enumerate();
      while (const char* n = e->Next()) names.emplace_back(n);
      ReleaseEnumeration(e);
    }
    for (const std::string& n : names) {
      uint64_t m = 0;
      // Fails if the name was removed since the snapshot; the code is then printed instead of a
      // mask.
      const PResult r = GetMask(n.c_str(), &m);
      out_(Printf("%-14s ", n.c_str()));
      out_(r == kOk ? Printf("%-16" PRIx64 "\n", m) : Printf("(err %lx)\n", static_cast<unsigned long>(r)));
    }
    return 0;
  }
  if (clear) {
    if (operands != 1) {
      out_(usage);
      return 1;
    }
    // Drops the entry instead of zeroing it, so "debug name" then reports it as not set.
    Remove(op[0]);
    return 0;
  }
  if (operands == 0) {
    out_(usage);
    return 0;
  }
  if (operands == 1) {
    uint64_t m = 0;
    if (GetMask(op[0], &m) == kOk)
      out_(Printf("0x%" PRIx64 "\n", m));
    else
      out_(Printf("debug %s not set\n", op[0]));
    return 0;
  }
  if (operands == 2) {
    // Bits are added: 4 given to a mask of 1 leaves 5.
    SetBits(op[0], ParseShellValue(op[1]));
    return 0;
  }
  out_(usage);
  return 1;
}

}  // namespace ostak::platform
