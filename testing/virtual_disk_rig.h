// VirtualDiskRig: test support for the code above the USB block I/O. It sets up a virtual
// OMFS-disk player (virtual/virtual_fx2_player.h) over an anonymous sparse disk, an opened
// virtual pipe to it and a USB block I/O over that pipe, so that tests talk to the player
// exactly as the library talks to hardware.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "transport/fx2/usb_block_io.h"
#include "transport/pipe/usb_pipe_virtual.h"
#include "virtual/virtual_fx2_player.h"

namespace ostak::testing_fx2 {

struct VirtualDiskRig {
  explicit VirtualDiskRig(uint32_t product_id = 0x5210, uint64_t sectors = 400, host::VirtualFx2Config config = {})
      : player(std::make_shared<host::VirtualFx2Player>(Configure(std::move(config), product_id, sectors))),
        pipe(player) {
    pipe.Open();
    CreateUsbBlockIo(&pipe, &io);
  }

  // Changes the player's faults.
  void Arm(const std::function<void(host::VirtualFx2Faults&)>& change) {
    host::VirtualFx2Faults f = player->faults();
    change(f);
    player->SetFaults(f);
  }

  std::shared_ptr<host::VirtualFx2Player> player;
  UsbPipeVirtual pipe;
  std::unique_ptr<UsbBlockIo> io;

 private:
  static host::VirtualFx2Config Configure(host::VirtualFx2Config c, uint32_t product_id, uint64_t sectors) {
    if (c.name.empty()) c.name = "disk";
    c.product_id = product_id;
    c.disk_sectors = sectors;
    c.image.clear();  // anonymous: nothing is left behind
    return c;
  }
};

}  // namespace ostak::testing_fx2
