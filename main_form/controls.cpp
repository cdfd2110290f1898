/*
 * Answers what the combo box and the open dialog should show, and shortens captions, from the
 * models' plain strings. Nothing here changes a model: each answer is worked out afresh from the
 * current fields, with ShownFilterIndex() building on entries() and lists().
 */
#include "main_form/controls.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace tarnwick {

int TComboBox::ItemIndex() const {
  // A typed text equal to an item counts as that item; among equal items the first is found.
  const auto found = std::find(Items.begin(), Items.end(), Text);
  return found == Items.end() ? -1 : static_cast<int>(found - Items.begin());
}

std::string elide_middle(const std::string& text, const std::function<bool(const std::string&)>& fits) {
  if (fits(text)) return text;
  // Where each character starts; a byte 10xxxxxx continues the one before.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) starts.push_back(at);
  }
  const std::size_t characters = starts.size();
  // Builds the text with count characters left, the odd one going to the start: 5 keeps three in
  // front and two at the end.
  const auto kept = [&](std::size_t count) {
    const std::size_t head = (count + 1) / 2;
    const std::size_t tail = count / 2;
    const std::size_t head_end = head < characters ? starts[head] : text.size();
    const std::size_t tail_start = tail > 0 ? starts[characters - tail] : text.size();
    return text.substr(0, head_end) + "\u2026" + text.substr(tail_start);
  };
  // The most characters that still fit; a wider text never fits where a
  // narrower one does not.
  std::size_t fitting = 0;
  // The whole text is known not to fit, so the search lies between 0 and its length. With 10
  // characters and room for 4 it tries 5, 2, 3 and 4, then stops at 4. Zero is never tested, which
  // is why a lone "…" is the last resort.
  std::size_t too_many = characters;
  while (too_many - fitting > 1) {
    const std::size_t middle = fitting + (too_many - fitting) / 2;
    if (fits(kept(middle))) {
      fitting = middle;
    } else {
      too_many = middle;
    }
  }
  return kept(fitting);
}

std::string TOpenDialog::InitialDir() const {
  const auto separator = FileName.find_last_of("/\\");
  if (separator == std::string::npos) return {};
  // The root keeps its separator: "/" and "C:\", not "" and "C:".
  const bool root = separator == 0 || (separator == 2 && FileName[1] == ':');
  return FileName.substr(0, root ? separator + 1 : separator);
}

namespace {

// "*.hex" lists "blink.HEX"; "*.*" lists every file.
bool lists(const std::string& pattern, const std::string& file) {
  if (pattern == "*.*" || pattern == "*") return true;
  if (!pattern.starts_with("*.")) return false;
  // The dot stays in the ending, so "*.hex" does not list "myhex".
  const std::string ending = pattern.substr(1);
  // Keeps the iterator below from starting before the name's first character.
  if (file.size() < ending.size()) return false;
  return std::equal(ending.begin(), ending.end(), file.end() - static_cast<std::ptrdiff_t>(ending.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

int TOpenDialog::ShownFilterIndex() const {
  const std::vector<Entry> all = entries();
  // Without a separator npos + 1 wraps to 0, and the whole name is kept.
  const std::string file = FileName.substr(FileName.find_last_of("/\\") + 1);
  // FilterIndex counts from 1; anything lower is looked up as the first entry.
  const auto current = static_cast<std::size_t>(std::max(FilterIndex, 1) - 1);
  if (file.empty() || current >= all.size() || lists(all[current].pattern, file)) return FilterIndex;
  // The filter of its ending, else the one of every file.
  for (const bool any : {false, true}) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The first round passes over "*.*" and the second takes only it, so its place in Filter
      // does not matter. With the default Filter and index 1, blink.hex gives 3 and notes.txt
      // gives 2.
      if ((all[i].pattern == "*.*") == any && lists(all[i].pattern, file)) return static_cast<int>(i) + 1;
    }
  }
  return FilterIndex;
}

std::vector<TOpenDialog::Entry> TOpenDialog::entries() const {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  // The equals sign lets a Filter ending in a bar yield an empty last part.
  while (start <= Filter.size()) {
    const auto bar = Filter.find('|', start);
    parts.push_back(Filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<Entry> result;
  // A last label without a pattern is dropped, so an empty Filter gives no entries.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) result.push_back({parts[i], parts[i + 1]});
  return result;
}

}  // namespace tarnwick
