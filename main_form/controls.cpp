#include "main_form/controls.h"

#include <algorithm>

namespace tarnwick {

int TComboBox::ItemIndex() const {
  const auto found = std::find(Items.begin(), Items.end(), Text);
  return found == Items.end() ? -1 : static_cast<int>(found - Items.begin());
}

std::vector<TOpenDialog::Entry> TOpenDialog::entries() const {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= Filter.size()) {
    const auto bar = Filter.find('|', start);
    parts.push_back(Filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<Entry> result;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) result.push_back({parts[i], parts[i + 1]});
  return result;
}

}  // namespace tarnwick
