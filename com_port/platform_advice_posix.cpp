#include "com_port/platform_advice.h"

namespace tarnwick {

// Serial devices belong to the dialout group on Debian and its relatives.
const char* permission_denied_hint() {
  return "serial ports belong to the 'dialout' group: add yourself with 'sudo usermod -aG dialout $USER', "
         "then log in again";
}

}  // namespace tarnwick
