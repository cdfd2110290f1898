#include "com_port/platform_advice.h"

namespace tarnwick {

// In a browser the right to a port is the site's, granted in the port chooser.
const char* permission_denied_hint() {
  return "allow this page to use the port: choose it in the browser's port chooser, and check the site's "
         "permissions in the browser's settings";
}

}  // namespace tarnwick
