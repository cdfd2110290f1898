/*
 * Supplies the Windows wording of the hint for a refused port.
 */
#include "com_port/platform_advice.h"

namespace tarnwick {

const char* permission_denied_hint() { return "another user's program may hold it, or the driver refuses this user"; }

}  // namespace tarnwick
