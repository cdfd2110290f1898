/*
 * Finds a control's layout by exact name; an unknown name throws instead of yielding a default.
 */
#include "main_form/form_layout.h"

#include <stdexcept>
#include <string>

namespace tarnwick::layout {

const Control& control(std::string_view name) {
  for (const Control& each : controls) {
    if (each.name == name) return each;
  }
  throw std::out_of_range("no control named " + std::string(name));
}

}  // namespace tarnwick::layout
