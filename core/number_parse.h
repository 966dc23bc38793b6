// Number parsing with the semantics of the original 32-bit platform, where long is 32 bits:
// strtol clamps at INT32_MIN/INT32_MAX, strtoul at UINT32_MAX. Text is outside input here
// (device answers, database files, INI files), so every parser is total: bad text gives 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostak {

// strtol with a 32-bit long: leading blanks, an optional sign, base 0/2..36 (base 0 and 16
// accept "0x"), stops at the first unusable character. *consumed (optional) receives the
// count of bytes used, 0 when no digit was found.
int32_t Strtol32(std::string_view text, int base, size_t* consumed = nullptr);

// strtoul with a 32-bit unsigned long: a leading '-' negates modulo 2^32, overflow clamps.
uint32_t Strtoul32(std::string_view text, int base, size_t* consumed = nullptr);

// strtoll (64-bit, clamping); what "%I64d" scanning gives for well-formed text.
int64_t Strtoll64(std::string_view text, int base, size_t* consumed = nullptr);

// Base 16 when the first two characters are "0x" in either case, else base 10 (Strtol32).
int32_t ParseIntAuto(std::string_view text);

// "%I64d" scanning into a value that starts at 0: decimal only, 0 for non-numeric text.
int64_t ParseInt64(std::string_view text);

}  // namespace ostak
