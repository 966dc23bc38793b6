// The worker's library entry points in the program: the device finder of the player library.
#include "wizard/upgrade_thread.h"

namespace ostak::wizard {

WorkerLibrary DefaultWorkerLibrary() {
  WorkerLibrary library;
  library.create_finder = [](IDeviceListener* listener) { return CreateDeviceFinder(listener, nullptr); };
  return library;
}

}  // namespace ostak::wizard
