// Fuzz target: what an OMFS-disk player hands the channel. The bytes are read as the
// controller's attribute text (a bag written from what was parsed parses back to the same
// values) and as a deciphered firmware package: a package the check accepts opens as a tar
// volume whose boot image has the size the check allowed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/attribute_bag.h"
#include "player/omfs/attribute_text.h"
#include "player/omfs/lunde_package.h"
#include "player/omfs/tar_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostak;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  AttributeBagHolder bag;
  ParseAttributeText(text, '=', '\n', bag.get());
  AttributeBagHolder back;
  ParseAttributeText(FormatAttributeText(bag.get()), '=', '\n', back.get());
  for (int32_t i = 0; !bag->GetFieldName(i).empty(); ++i) {
    const std::string key = bag->GetFieldName(i);
    const std::string value = bag->GetString(i);
    // Keys holding the separator or a line feed cannot come back whole.
    if (value.empty() || key.find_first_of("=\n") != std::string::npos) continue;
    if (back.GetString(key) != value) __builtin_trap();
  }

  if (CheckLundePackage(text) == S_OK) {
    std::unique_ptr<IVolume> volume;
    if (Failed(CreateTarVolume(data, size, &volume))) __builtin_trap();
    RefPtr<IVolumeEntry> boot;
    VolumeEntryInfo info;
    if (Failed(volume->OpenEntry("firmware/firmware.lok", &boot)) || Failed(boot->GetInfo(&info)) || info.size == 0 ||
        info.size > kLundeMaxRawFirmware) {
      __builtin_trap();
    }
  }
  return 0;
}
