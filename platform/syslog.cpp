// The syslog: routing by control bits, the record ring with eviction, the payload formatter
// (one conversion at a time, so values keep every byte), the shell lines and the commands.
#include "platform/syslog.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/control_bits.h"
#include "platform/platform.h"
#include "platform/shell_options.h"
#include "platform/time_service.h"

namespace ostak::platform {

namespace {

// Routes log messages to a ring buffer, to the shell output, or to both. LogV is the centre: Log,
// SysLogPrint, SysLogEvent and the rlog command end there, and it lets the control bits of a name
// override the caller's destinations before it formats the payload. The syslog command edits those
// same bits, which is how a user redirects messages at run time. The ring state is guarded by
// lock_, and TakeBuffer swaps between two areas so a reader can work on one while new records fill
// the other.
void ToStdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// For short lines: whatever exceeds 511 characters is cut.
std::string Printf(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

// One conversion specification formatted with its own argument(s).
std::string Convert(const std::string& spec, va_list* args) {
  // spec is "%" flags width precision length conversion; "*" widths take an int each.
  std::string clean;
  std::vector<int> stars;
  for (char c : spec) {
    // A star takes its int before the value itself, in the order C passes them, so the stars must
    // be read first or every later argument would be misread.
    if (c == '*') stars.push_back(va_arg(*args, int));
    clean += c;
  }
  const char conv = spec.back();
  // The length modifier before the conversion; the Windows length "I64" is "ll" here.
  std::string body = clean.substr(0, clean.size() - 1);
  std::string length;
  if (body.size() >= 3 && body.compare(body.size() - 3, 3, "I64") == 0) {
    length = "ll";
    body.resize(body.size() - 3);
  } else {
    // Peels the modifier off the end, so "%-8ld" leaves "%-8" with length "l". The switch then
    // adds back a length matching the type it really reads.
    while (!body.empty() && std::strchr("hlLqjzt", body.back())) {
      length.insert(length.begin(), body.back());
      body.pop_back();
    }
  }
  const std::string fmt = body;
  // These lengths are read as 64-bit values. An h or hh is in neither group: such arguments arrive
  // promoted to int and are printed as a full int.
  const bool wide = length == "ll" || length == "q" || length == "j" || length == "z" || length == "t";
  const bool is_long = !wide && length == "l";
  char buf[1100];
  auto out = [&](const std::string& f, auto value) {
    int n;
    if (stars.size() == 2)
      n = std::snprintf(buf, sizeof buf, f.c_str(), stars[0], stars[1], value);
    else if (stars.size() == 1)
      n = std::snprintf(buf, sizeof buf, f.c_str(), stars[0], value);
    else
      n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    // snprintf reports the length it wanted, not what it stored, so the count is capped at the
    // 1099 characters that fit.
    return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  };
  switch (conv) {
    case 'd':
    case 'i':
      if (wide) return out(fmt + "lld", va_arg(*args, long long));
      if (is_long) return out(fmt + "ld", va_arg(*args, long));
      return out(fmt + "d", va_arg(*args, int));
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (wide) return out(fmt + "ll" + conv, va_arg(*args, unsigned long long));
      if (is_long) return out(fmt + "l" + conv, va_arg(*args, unsigned long));
      return out(fmt + conv, va_arg(*args, unsigned int));
    case 'c':
    case 'C': return out(fmt + "c", va_arg(*args, int));
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
      if (length == "L") return out(fmt + "L" + conv, va_arg(*args, long double));
      return out(fmt + conv, va_arg(*args, double));
    case 'P':
    case 'p': return out(fmt + "p", va_arg(*args, void*));
    case 's':
    case 'S': {
      const char* s = va_arg(*args, const char*);
      return out(fmt + "s", s ? s : "(null)");
    }
    // The pointer is still taken from the list, to keep the arguments after it in step.
    case 'n': (void)va_arg(*args, void*); return std::string();  // never written through
    default: return std::string();
  }
}

}  // namespace

// Builds the payload in one of two shapes. For "n=%d s=%s" with 7 and "ab", the full form is the
// text "n=7 s=ab" and a terminator, 9 bytes; the compact form drops the literal text and keeps
// each value with its own terminator, 5 bytes.
std::string ISysLog::FormatPayload(const char* format, va_list args, bool compact) {
  std::string out;
  // The full form has at least its terminator even here, and LogV depends on that when it strips
  // the last byte.
  if (!format) return compact ? out : std::string(1, '\0');
  va_list ap;
  // Works on a copy so that LogV can format the same arguments a second time for the shell.
  va_copy(ap, args);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      if (!compact) out += *p;
      ++p;
      continue;
    }
    if (p[1] == '%') {
      if (!compact) out += '%';
      p += 2;
      continue;
    }
    const char* end = p + 1;
    while (*end && !std::strchr("cCdiouxXeEfgGnPpsS", *end)) ++end;
    // With "done %d 50%" the text up to "50" is kept and the last "%" is dropped.
    if (!*end) break;  // an unfinished specification ends the format
    const std::string value = Convert(std::string(p, static_cast<size_t>(end - p + 1)), &ap);
    out += value;
    if (compact) out += '\0';
    p = end + 1;
  }
  va_end(ap);
  if (!compact) out += '\0';
  // An oversized full payload gives up its last byte to stay terminated; a compact one is simply
  // cut.
  if (out.size() > kLogMaxPayload) {
    out.resize(kLogMaxPayload);
    if (!compact) out.back() = '\0';
  }
  return out;
}

ISysLog::ISysLog(TimeService* time, IControlBits* bits) : time_(time), bits_(bits), out_(ToStdout) {}

PResult ISysLog::Log(const char* name, uint64_t bits, uint32_t flags, uint32_t code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const PResult r = LogV(name, bits, flags, code, format, ap);
  va_end(ap);
  return r;
}

PResult ISysLog::LogV(const char* name, uint64_t bits, uint32_t flags, uint32_t code, const char* format,
                      va_list args) {
  // Without a clock or control bits the message is dropped and still reported as success.
  if (!time_ || !bits_) return kOk;
  uint64_t wall = 0;
  time_->GetTime(&wall);
  if (name) {
    const std::string n(name);
    uint64_t c = 0, f = 0, s = 0;
    // The name's ":c" mask decides whether its settings apply at all. If it is undefined or shares
    // no bit with the message, the caller's flags stand.
    if (bits_->GetMask((n + ":c").c_str(), &c) == kOk && (bits & c) != 0) {
      const bool f_defined = bits_->GetMask((n + ":f").c_str(), &f) == kOk;
      const bool s_defined = bits_->GetMask((n + ":s").c_str(), &s) == kOk;
      // Just the two destinations are replaced; the payload flags stay. With c = 0xF, f = 0x4 and
      // s = 0x8, a message with bits 0x4 goes to the buffer alone. An undefined ":f" or ":s"
      // counts as on.
      flags &= ~(kLogToBuffer | kLogToShell);
      if (!f_defined || (bits & f) != 0) flags |= kLogToBuffer;
      if (!s_defined || (bits & s) != 0) flags |= kLogToShell;
    }
  }
  PResult r = kOk;
  if (flags & kLogToBuffer) {
    // A nonzero event code selects the compact form, since the code identifies the message.
    // kLogFullText overrides that, and kLogCompact overrides both.
    const bool compact = (code != 0 && !(flags & kLogFullText)) || (flags & kLogCompact);
    r = WriteRecord(code, wall, FormatPayload(format, args, compact));
  }
  if (flags & kLogToShell) {
    const std::string text = FormatPayload(format, args, false);
    WriteShell(name, code, wall, format, text.substr(0, text.size() - 1));
    // Once the text went to the shell the call succeeds, even if the record was refused.
    r = kOk;
  }
  return r;
}

// Appends one record: a 12-byte big-endian header with code, seconds, milliseconds and payload
// length, then the payload padded with zeros to a multiple of 4. Five payload bytes take 12 + 8 =
// 20. The payload must not exceed kLogMaxPayload, the room in rec, which FormatPayload ensures.
PResult ISysLog::WriteRecord(uint32_t code, uint64_t wall_ns, const std::string& payload) {
  const size_t n = payload.size();
  const size_t size = 12 + ((n + 3) & ~size_t{3});
  // Guarantees that the eviction loop ends: an empty area has more free space than any size that
  // passes here.
  if (size >= kLogAreaSize) return kLogRecordTooLarge;
  uint8_t rec[12 + kLogMaxPayload + 4] = {};
  const uint32_t seconds = static_cast<uint32_t>(wall_ns / 1000000000u);
  const uint32_t ms = static_cast<uint32_t>(wall_ns / 1000000u % 1000u);
  // Milliseconds reach 999 and need 10 bits, so they fit above the low six.
  const uint16_t word = static_cast<uint16_t>((ms << 6) | 2);
  const uint8_t head[12] = {
      static_cast<uint8_t>(code >> 24),   static_cast<uint8_t>(code >> 16),    static_cast<uint8_t>(code >> 8),
      static_cast<uint8_t>(code),         static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
      static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds),       static_cast<uint8_t>(word >> 8),
      static_cast<uint8_t>(word),         static_cast<uint8_t>(n >> 8),        static_cast<uint8_t>(n)};
  std::memcpy(rec, head, 12);
  std::memcpy(rec + 12, payload.data(), n);
  std::lock_guard<std::mutex> l(lock_);
  uint8_t* area = areas_[current_];
  // A record goes in only when the free space exceeds its size; the oldest go first.
  while (kLogAreaSize - used_ <= size) {
    // The length sits at bytes 10 and 11 of the oldest header. Either may lie past the end of the
    // area, hence the separate wrap for each.
    const size_t len_at = (read_ + 10) % kLogAreaSize;
    const size_t len = (size_t{area[len_at]} << 8) | area[(len_at + 1) % kLogAreaSize];
    // Must round exactly as at writing, or read_ would land in the middle of a record.
    const size_t old = 12 + ((len + 3) & ~size_t{3});
    // lock_ is held during this call, so the output function must not log to the buffer itself.
    if (old > 1024) out_(Printf("rmRecSize %ld\n", static_cast<long>(old)));
    read_ = (read_ + old) % kLogAreaSize;
    used_ -= old;
    ++evicted_;
  }
  for (size_t i = 0; i < size; ++i) area[(write_ + i) % kLogAreaSize] = rec[i];
  write_ = (write_ + size) % kLogAreaSize;
  used_ += size;
  return kOk;
}

// Hands over all held records as up to two pieces and starts the other area empty. Pass null for
// results not wanted. The pieces stay unchanged until the next call, which makes the same area
// current again, so the reader must be done with them by then.
PResult ISysLog::TakeBuffer(const uint8_t** first, size_t* first_length, const uint8_t** second, size_t* second_length,
                            uint32_t* reserved, uint32_t* evicted) {
  std::lock_guard<std::mutex> l(lock_);
  const uint8_t* area = areas_[current_];
  // In an area of 100 with read_ 80 and 50 bytes used, the first piece has 20 bytes and the second
  // the remaining 30 from the start of the area.
  const size_t tail = std::min(used_, kLogAreaSize - read_);
  if (first) *first = area + read_;
  if (first_length) *first_length = tail;
  if (second) *second = area;
  if (second_length) *second_length = used_ - tail;
  if (reserved) *reserved = reserved_;
  if (evicted) *evicted = evicted_;
  current_ ^= 1;
  read_ = write_ = used_ = 0;
  reserved_ = evicted_ = 0;
  return kOk;
}

uint32_t ISysLog::FillPercent() {
  std::lock_guard<std::mutex> l(lock_);
  // The bytes held, however the data lies in the ring.
  return static_cast<uint32_t>(used_ * 100 / kLogAreaSize);
}

void ISysLog::WriteShell(const char* name, uint32_t code, uint64_t wall_ns, const char* format,
                         const std::string& text) {
  std::string line;
  if (print_time_) {
    Calendar c;
    TimeService::TimeToCalendar(static_cast<int64_t>(wall_ns), &c);
    line += Printf("%2d/%02d %2d:%02d:%02d.%03d ", c.month, c.day, c.hour, c.minute, c.second, c.millisecond);
  }
  // Ten spaces match eight digits and two blanks, keeping the columns aligned when there is no
  // code.
  if (print_event_) line += code ? Printf("%08lx  ", static_cast<unsigned long>(code)) : std::string(10, ' ');
  if (print_name_ && name) line += Printf("[%s] ", name);
  line += text;
  // The format is searched, not the finished text: a newline that comes in through a value does
  // not count, and the line gets its own.
  if (!format || !std::strchr(format, '\n')) line += '\n';
  out_(line);
}

int ISysLog::RlogCommand(int argc, const char* const* argv) {
  const char* usage = "usage: rlog [-fso] [-e event] [ctrl-name ctrl-bits] msg\n";
  ShellOptions opts(argc, argv, "e:fos", out_);
  uint32_t code = 0, dest = 0;
  bool chosen = false, wrong = false, help = false;
  for (int c; (c = opts.Next()) != -1;) {
    switch (c) {
      case 'e': code = static_cast<uint32_t>(ParseShellValue(opts.argument())); break;
      case 'f': dest |= kLogToBuffer, chosen = true; break;
      case 's': dest |= kLogToShell, chosen = true; break;
      // Given alone, -o leaves dest at 0, so the message appears nowhere unless the control bits
      // of a name send it somewhere.
      case 'o': chosen = true; break;
      // Next answers '?' both for a typed "?" and for an unknown letter; unknown() tells them
      // apart, and decides between exit codes 0 and 1.
      default: (opts.unknown() == '?' ? help : wrong) = true; break;
    }
  }
  if (opts.missing()) wrong = true;
  if (!chosen) dest = kLogToBuffer | kLogToShell;
  // Either the message alone, or name, bits and message. The user's text goes through "%s" so that
  // percent signs in it are not taken as conversions.
  const int operands = argc - opts.operand_index();
  const char* const* op = argv + opts.operand_index();
  if (help) {
    out_(usage);
    return 0;
  }
  if (wrong || (operands != 1 && operands != 3)) {
    out_(usage);
    return 1;
  }
  if (operands == 1)
    Log(nullptr, 0, dest, code, "%s", op[0]);
  else
    Log(op[0], ParseShellValue(op[1]), dest, code, "%s", op[2]);
  return 0;
}

// Splits the bits enabled in ":c" into four groups that do not overlap and prints those that are
// not empty. With c = 0xF, f = 0x3 and s = 0x6, file gets 1, shell 4, both 2 and none 8.
void ISysLog::PrintSummary(const std::string& name) {
  const uint64_t c = bits_->GetMaskValue((name + ":c").c_str());
  const uint64_t f = bits_->GetMaskValue((name + ":f").c_str());
  const uint64_t s = bits_->GetMaskValue((name + ":s").c_str());
  struct Line {
    const char* label;
    uint64_t v;
  } lines[] = {{"to file:          ", c & f & ~s},
               {"to shell:         ", c & s & ~f},
               {"to file & shell:  ", c & f & s},
               {"to none:          ", c & ~f & ~s}};
  for (const auto& l : lines)
    if (l.v) out_(Printf("%s%16" PRIx64 "\n", l.label, l.v));
}

// Has two uses: without a name it changes or shows the display settings or works on all names;
// with a name it shows or changes that name's bits. Returns 0 on success and for help, 1 after a
// usage error.
int ISysLog::SyslogCommand(int argc, const char* const* argv) {
  static const char* const kUsage[] = {"usage: syslog [-f] [-s] [-d] [-o] name [bits]\n",
                                       "          -f     = to file\n",
                                       "          -s     = to shell\n",
                                       "          -d     = to default (as specified in source)\n",
                                       "          -o     = off (disable log)\n",
                                       "   or: syslog [-eE] [-gG] [-kK] [-v] [-l] [-D]\n",
                                       "          -e/-E  = print / don't print event\n",
                                       "          -g/-G  = print / don't print group (control name)\n",
                                       "          -k/-K  = print / don't print timestamp\n",
                                       "          -v     = verbose (same as -egk)\n",
                                       "          -l     = list all names\n",
                                       "          -D     = all names to default\n"};
  auto usage = [&] {
    for (const char* l : kUsage) out_(l);
  };
  ShellOptions opts(argc, argv, "dDeEfgGkKlosv", out_);
  bool f = false, s = false, d = false, o = false, all_default = false, list = false, display = false;
  bool wrong = false, help = false;
  for (int c; (c = opts.Next()) != -1;) {
    switch (c) {
      case 'f': f = true; break;
      case 's': s = true; break;
      case 'd': d = true; break;
      case 'o': o = true; break;
      case 'D': all_default = true; break;
      case 'l': list = true; break;
      // The print switches take effect as they are read; display merely notes that one was given,
      // so that combining it with a name can be refused.
      case 'e': print_event_ = true, display = true; break;
      case 'E': print_event_ = false, display = true; break;
      case 'g': print_name_ = true, display = true; break;
      case 'G': print_name_ = false, display = true; break;
      case 'k': print_time_ = true, display = true; break;
      case 'K': print_time_ = false, display = true; break;
      case 'v': print_event_ = print_name_ = print_time_ = true, display = true; break;
      default: (opts.unknown() == '?' ? help : wrong) = true; break;
    }
  }
  if (help) {
    usage();
    return 0;
  }
  if (wrong || opts.missing()) {
    usage();
    return 1;
  }
  const int operands = argc - opts.operand_index();
  const char* const* op = argv + opts.operand_index();
  // Copies the names and closes the enumeration before returning, so the caller can remove entries
  // without an open enumeration over them.
  auto names_with = [&](std::initializer_list<const char*> suffixes) {
    std::vector<std::string> out;
    ControlBitsEnumeration* e = bits_->Enumerate();
    while (const char* n = e->Next()) {
      const std::string name(n);
      for (const char* suf : suffixes)
        if (name.size() >= 2 && name.compare(name.size() - 2, 2, suf) == 0) out.push_back(name);
    }
    bits_->ReleaseEnumeration(e);
    return out;
  };
  if (operands == 0) {
    if (all_default) {
      for (const std::string& n : names_with({":c", ":f", ":s"})) bits_->Remove(n.c_str());
    } else if (list) {
      for (const std::string& n : names_with({":c"})) {
        const std::string base = n.substr(0, n.size() - 2);
        out_(Printf("-- %s\n", base.c_str()));
        PrintSummary(base);
      }
    } else {
      out_(Printf("Events     %s\n", print_event_ ? "ON" : "off"));
      out_(Printf("Time stamp %s\n", print_time_ ? "ON" : "off"));
      out_(Printf("Ctrl name  %s\n", print_name_ ? "ON" : "off"));
      out_("\"syslog -?\" for help\n");
    }
    return 0;
  }
  // -f and -s may be combined, but -d and -o each exclude the other destinations, and switches
  // meant for the nameless form are refused here.
  if ((d && (f || s)) || (o && (f || s || d)) || all_default || display || list || operands > 2) {
    out_("Inconsistent flags\n");
    usage();
    return 1;
  }
  const std::string name = op[0];
  // Leaves room for the two-character suffix: 63 characters at most.
  if (name.size() > 61) {
    usage();
    return 1;
  }
  if (operands == 1 && !f && !s && !d && !o) {
    PrintSummary(name);
    return 0;
  }
  // Without a bits operand the change covers all 64 bits.
  const uint64_t bits = operands == 2 ? ParseShellValue(op[1]) : ~uint64_t{0};
  // Reached with a name and bits but no option, which means shell output.
  if (!f && !s && !o && !d) s = true;
  if (d) {
    // Clearing ":c" is enough: LogV then ignores the other two masks for these bits and follows
    // the caller's flags.
    bits_->ClearBits((name + ":c").c_str(), bits);
  } else {
    // With -o the bits are set here but cleared in the two masks below, so LogV takes over the
    // routing and picks no destination.
    bits_->SetBits((name + ":c").c_str(), bits);
    if (f)
      bits_->SetBits((name + ":f").c_str(), bits);
    else
      bits_->ClearBits((name + ":f").c_str(), bits);
    if (s)
      bits_->SetBits((name + ":s").c_str(), bits);
    else
      bits_->ClearBits((name + ":s").c_str(), bits);
  }
  PrintSummary(name);
  return 0;
}

// ---- client calls ----

void SysLogPrint(const char* name, uint32_t bits_low, uint32_t bits_high, uint32_t flags, uint32_t code,
                 const char* format, ...) {
  // Looked up at every call: a platform made again later is found, never a log that has gone.
  Platform* p = PublishedPlatform();
  ISysLog* log = p ? p->syslog() : nullptr;
  if (!log) return;
  va_list ap;
  va_start(ap, format);
  // The mask arrives in halves: high 1 and low 2 make 0x100000002.
  log->LogV(name, (uint64_t{bits_high} << 32) | bits_low, flags, code, format, ap);
  va_end(ap);
}

void SysLogEvent(uint32_t code, const char* format, ...) {
  Platform* p = PublishedPlatform();
  ISysLog* log = p ? p->syslog() : nullptr;
  if (!log) return;
  va_list ap;
  va_start(ap, format);
  // Without a name no control bits are consulted, so the event goes to the buffer alone; a nonzero
  // code stores the values without the literal text.
  log->LogV(nullptr, 0, kLogToBuffer, code, format, ap);
  va_end(ap);
}

}  // namespace ostak::platform
