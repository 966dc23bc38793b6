// A loadable platform module for the platform's tests, built under several names: its interface
// counts the Genesis and Armageddon calls (Control(1) and Control(2)); MODULE_KEEP makes Genesis
// ask to be kept; MODULE_PROXY_MODE makes it a proxy interface answering that mode.
#include "platform/interface.h"

namespace {

using ostak::platform::IRInterface;

int genesis_calls = 0;
int armageddon_calls = 0;

#ifdef MODULE_PROXY_MODE
class TestInterface : public ostak::platform::IRModuleProxy {
 public:
  uint32_t Mode() override { return MODULE_PROXY_MODE; }
#else
class TestInterface : public IRInterface {
 public:
#endif
  uint32_t Control(uint32_t which) override {
    return which == 1 ? static_cast<uint32_t>(genesis_calls) : static_cast<uint32_t>(armageddon_calls);
  }
};

TestInterface the_interface;

}  // namespace

#define PASTE3(a, b, c) a##b##c
#define EXPORT_NAME(name, what) PASTE3(PVX_, name, what)

extern "C" __attribute__((visibility("default"))) IRInterface* EXPORT_NAME(MODULE_NAME,
                                                                           _Module_Genesis)(ostak::platform::Platform*,
                                                                                            uint32_t* keep) {
  ++genesis_calls;
#ifdef MODULE_KEEP
  *keep = 1;
#else
  (void)keep;
#endif
  return &the_interface;
}

extern "C" __attribute__((visibility("default"))) void EXPORT_NAME(MODULE_NAME, _Module_Armageddon)() {
  ++armageddon_calls;
}
