#pragma once
// A POSIX file descriptor that closes itself, so that every early return
// releases what it opened.
#include <unistd.h>

#include "common/unique_resource.h"

namespace tarnwick {

struct FdTraits {
  using handle_type = int;
  static int invalid() { return -1; }
  static bool valid(int fd) { return fd >= 0; }
  static bool close(int fd) { return ::close(fd) == 0; }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace tarnwick
