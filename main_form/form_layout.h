#pragma once
// How the window looks when it opens: written once, read by every face.
// Positions and sizes are pixels at 96 dots per inch; a face scales them for
// other resolutions. Font heights are negative like the Windows LOGFONT
// convention: the character height in pixels without internal leading.
#include <array>
#include <string_view>

namespace tarnwick::layout {

struct Font {
  std::string_view name;
  int height;
  bool bold;
};

inline constexpr Font form_font{"Tahoma", -11, false};

struct WindowSettings {
  std::string_view caption;
  int client_width;
  int client_height;
  Font font;
};

inline constexpr WindowSettings window{"Tarnwick", 467, 336, form_font};

enum class Kind { image, label, button, combo_box, progress_bar };

inline constexpr int no_tab_stop = -1;

struct Control {
  std::string_view name;
  Kind kind;
  int left, top, width, height;
  Font font;
  bool word_wrap;
  int tab_order;
};

// Creation order; the texts and enabled states live in TForm1's models.
inline constexpr std::array<Control, 13> controls{{
    {"Image1", Kind::image, 0, 0, 161, 313, form_font, false, no_tab_stop},
    {"Label_info", Kind::label, 184, 294, 24, 13, form_font, false, no_tab_stop},
    // Why the last Connect failed, in the port's own words, under the port
    // row; it shares the place of Label_code, which is empty then.
    {"Label_reason", Kind::label, 184, 232, 272, 13, form_font, false, no_tab_stop},
    {"Label1", Kind::label, 184, 37, 244, 39, form_font, true, no_tab_stop},
    // Room for "v1.00" in any face's Tahoma (Wine's own is wider than 28).
    {"Label3", Kind::label, 333, 16, 40, 13, form_font, true, no_tab_stop},
    {"Label5", Kind::label, 184, 8, 136, 23, {"Tahoma", -19, false}, false, no_tab_stop},
    {"Label_code", Kind::label, 187, 216, 4, 16, {"Tahoma", -13, true}, false, no_tab_stop},
    {"Button_prog", Kind::button, 307, 248, 138, 33, form_font, false, 0},
    {"Button_open", Kind::button, 184, 248, 97, 33, form_font, false, 1},
    {"ProgressBar1", Kind::progress_bar, 8, 319, 448, 11, form_font, false, 2},
    {"ComboBox_com", Kind::combo_box, 184, 181, 65, 21, form_font, false, 3},
    {"ComboBox_baud", Kind::combo_box, 272, 181, 73, 21, form_font, false, 4},
    {"Button_connect", Kind::button, 360, 179, 85, 25, form_font, false, 5},
}};

// Drop-down rows shown by both combo boxes.
inline constexpr int combo_visible_rows = 8;

const Control& control(std::string_view name);

}  // namespace tarnwick::layout
