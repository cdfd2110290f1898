/*
 * Builds the one message for a read cut short, shared by the POSIX and Windows readers.
 */
#include "image_file/image_file.h"

namespace tarnwick {

std::string short_read_error(const std::string& name, std::size_t filled, std::size_t wanted) {
  return "Cannot read file \"" + name + "\": it ended after " + std::to_string(filled) + " of " +
         std::to_string(wanted) + " bytes";
}

}  // namespace tarnwick
