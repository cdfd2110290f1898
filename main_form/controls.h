#pragma once
// The window's controls as plain data: exactly the state the window's
// behaviour reads and writes. A face (the Qt window, the Win32 window) builds
// real widgets from form_layout.h, feeds user input into these models before
// each handler and shows them again after it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "com_port/com_port.h"

namespace tarnwick {

struct TLabel {
  std::string Caption;
  // The whole text as a tooltip, for a caption too long for its place. A
  // label on one line that has a hint shows its caption cut to its place
  // (elide_middle); the hint keeps it whole.
  std::string Hint;
};

// `text` cut in its middle to the longest form that `fits`: its start and its
// end stay, joined by "…", so that both what failed and the system's reason
// at the end remain in view. Whole UTF-8 characters only. The text itself
// when it fits; "…" when nothing more does.
std::string elide_middle(const std::string& text, const std::function<bool(const std::string&)>& fits);

struct TButton {
  std::string Caption;
  bool Enabled = true;
};

// An editable drop-down: the text may be a listed item or typed by the user.
struct TComboBox {
  TStrings Items;
  std::string Text;
  bool Enabled = true;
  // The tooltip: what a narrow box cannot show. Empty shows none.
  std::string Hint;

  // Selecting an item makes the box show its text; refilling Items does not
  // change the text.
  void select(int index) { Text = Items.at(static_cast<std::size_t>(index)); }
  // The listed item the box shows, or -1 for a typed text.
  [[nodiscard]] int ItemIndex() const;
};

struct TProgressBar {
  std::int32_t Min = 0;
  std::int32_t Max = 100;
  std::int32_t Position = 0;
};

struct TTimer {
  bool Enabled = false;
  std::uint32_t Interval = 50;
};

// The open-file dialog. A face installs `run`, which shows the real dialog
// modally, and on success stores the chosen path in FileName.
struct TOpenDialog {
  std::string Filter = "*.bin|*.bin|*.*|*.*|Intel HEX (*.hex)|*.hex";
  int FilterIndex = 1;
  std::string FileName;
  std::function<bool(TOpenDialog&)> run;

  bool Execute() { return run && run(*this); }

  // The folder the dialog opens in: that of FileName, the image chosen last
  // (or named on the command line, or dropped on the window), so that a user
  // who builds and flashes again finds it where it was. Empty while
  // FileName names no folder.
  [[nodiscard]] std::string InitialDir() const;

  // The filter the dialog opens with: FilterIndex, unless the file named
  // already (on the command line, or opened last) is not among what that
  // filter lists: then the filter of its ending, else the one of every
  // file. blink.hex opens under Intel HEX, not hidden under *.bin.
  [[nodiscard]] int ShownFilterIndex() const;

  struct Entry {
    std::string label;
    std::string pattern;
  };
  // Filter split into its "label|pattern" pairs, in order.
  [[nodiscard]] std::vector<Entry> entries() const;
};

// A question with 是 and 否, 否 the default. A face installs `run`, which
// shows the real box modally and answers true for 是; without one the answer
// is 否.
struct TQuestionBox {
  std::function<bool(const std::string& question)> run;

  bool Ask(const std::string& question) { return run && run(question); }
};

struct TImage {};

}  // namespace tarnwick
