// The firmware package of the OMFS-disk players: an enciphered GNU tar archive holding the
// "system/" tree of the player's system partition and "firmware/firmware.lok", the boot image
// written raw to the disk's first sectors. This file holds the package key (a setting) and the
// checks a deciphered package must pass before anything on the player is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/tea_cipher_stream.h"

namespace ostak {

// The largest boot image the disk's first partition gap holds (16 MiB less one sector).
constexpr uint64_t kLundeMaxRawFirmware = 0xFFFE00;
// The largest package taken into memory: the system partition (64 MiB) and a boot image.
constexpr uint64_t kLundeMaxPackage = 0x4000000 + kLundeMaxRawFirmware + 0x100000;

// The environment setting that overrides the package key: 32 hexadecimal digits, the four key
// words in order, each written big-endian.
constexpr const char* kLundePackageKeyVariable = "OSTAK_LUNDE_PACKAGE_KEY";

// Sets the package key text for this process (empty: back to the environment, the build's key,
// then the built-in default). The text is checked when a key is asked for.
void SetLundePackageKeyText(std::string text);

// The package key: the text set above, else the environment setting, else the key a build gave
// (OSTAK_LUNDE_PACKAGE_KEY at configure time), else the built-in default, which is put
// together from four words when asked for. E_BAD_PARAMETER for a text that is not 32
// hexadecimal digits.
HRESULT GetLundePackageKey(TeaKey* key);

// Reads a key text (32 hexadecimal digits, either case). False when it is not one.
bool ParseLundePackageKey(std::string_view text, TeaKey* key);

// Checks a deciphered package before it is installed: a GNU tar archive (E_BAD_FILE_TYPE
// otherwise) whose every member lies inside the archive, with a "system" directory and a
// "firmware/firmware.lok" regular file of 1 to kLundeMaxRawFirmware bytes (E_CORRUPT_DATA
// otherwise).
HRESULT CheckLundePackage(std::string_view archive);

}  // namespace ostak
