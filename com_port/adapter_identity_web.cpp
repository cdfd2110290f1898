#include "com_port/adapter_identity.h"

namespace tarnwick {

// The browser names a port by its USB ids only, which the port box shows
// already; it tells nothing of its maker.
AdapterIdentity adapter_identity(const std::string&) { return {}; }

}  // namespace tarnwick
