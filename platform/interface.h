// IRInterface, the base of every interface the platform hands out by name, and the proxy form
// an outside module may offer under "<name>_Proxy" to say how its name is served.
#pragma once

#include <cstdint>

namespace ostak::platform {

class Platform;

class IRInterface {
 public:
  virtual ~IRInterface() = default;
  // A control call with one word; the platform's own services answer 0.
  virtual uint32_t Control(uint32_t) { return 0; }
  // Called once the platform has finished its bring-up (the file system is told this way).
  virtual uint32_t OnPlatformReady(Platform*) { return 0; }
};

// Served under "<name>_Proxy": Mode() 0 means load the module for <name>, 2 means the name is
// declared without an interface; anything else refuses the name.
class IRModuleProxy : public IRInterface {
 public:
  virtual uint32_t Mode() = 0;
};

// The module protocol: a module "<name>.so" in the platform's modules folder exports
// "PVX_<name>_Module_Genesis" and "PVX_<name>_Module_Armageddon" with these types. Genesis
// answers the interface (null refuses) and may set *keep to keep the module in use.
using ModuleGenesis = IRInterface* (*)(Platform* platform, uint32_t* keep);
using ModuleArmageddon = void (*)();

}  // namespace ostak::platform
