/*
 * Draws the form in a web page and feeds the page's events back into it. Each control becomes a
 * page element known by its index in shown_, and clicks and pointer events come back with that
 * index. Events run form handlers through loop_, which has this class as its face: take_user_input
 * copies edited box texts into the models, and show_models sends out what changed. What the page
 * was last told is kept in shown_, timer_ and watched_handle_, and comparing against it decides
 * whether a call is made. The elements must exist before the first show_models, and that comes
 * before FormCreate.
 */
#include "app/web/web_form1.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

// The drawing and event half of the face, in web_page.js. Texts handed back
// are allocated with malloc and belong to the caller.
extern "C" {
void tarnwick_page_create_window(const char* caption, int width, int height, const char* font, int font_px);
// `kind` is the numeric value of layout::Kind, so reordering that enum changes what the page
// receives.
void tarnwick_page_create_control(int index, int kind, const char* name, int left, int top, int width, int height,
                                  const char* font, int font_px, int bold, int word_wrap, int tab_index);
void tarnwick_page_show_label(int index, const char* caption, const char* hint);
void tarnwick_page_show_button(int index, const char* caption, int enabled);
void tarnwick_page_show_combo(int index, const char* items, const char* text, int enabled, const char* hint);
void tarnwick_page_show_progress(int index, int min, int max, int position);
char* tarnwick_page_combo_text(int index);
void tarnwick_page_set_timer(int running, int interval);
// A handle of -1 means no port, which ends the watch.
void tarnwick_page_watch_port(int handle);
void tarnwick_page_show_error(const char* caption, const char* message);
// Suspends the caller while the browser's file chooser is up.
char* tarnwick_page_pick_file(const char* accept);
// Suspends the caller until the user answers 是 (1) or 否 (0).
int tarnwick_page_ask(const char* caption, const char* question);
}

namespace tarnwick::web {
namespace {

// Takes ownership of a text from the page: it is copied before it is freed, and null becomes an
// empty string.
std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

// One text for a whole list, with a line break between items but none at the end: "COM1" and
// "COM2" become "COM1\nCOM2".
std::string joined_lines(const TStrings& items) {
  std::string lines;
  for (const std::string& item : items) {
    if (!lines.empty()) lines += '\n';
    lines += item;
  }
  return lines;
}

// The browser's chooser takes a list of file name endings; "*.*" (every
// file) is the chooser's own "all files", which it always offers.
std::string accepted_endings(const TOpenDialog& dialog) {
  std::string accept;
  for (const TOpenDialog::Entry& entry : dialog.entries()) {
    if (!entry.pattern.starts_with("*.") || entry.pattern == "*.*") continue;
    if (!accept.empty()) accept += ',';
    // Dropping only the star leaves the ending with its dot: "*.hex" gives ".hex".
    accept += entry.pattern.substr(1);
  }
  return accept;
}

// Compares addresses, not names, so it must be given the layout's own control and not a copy.
// Positions count from 1, as HTML gives a tabindex of 0 another meaning; -1 keeps a control
// outside the order from being reached with Tab.
int tab_index_of(const layout::Control& control) {
  const std::vector<const layout::Control*> order = tab_order();
  const auto place = std::find(order.begin(), order.end(), &control);
  return place == order.end() ? -1 : static_cast<int>(place - order.begin()) + 1;
}

}  // namespace

WebForm1::WebForm1() : loop_(form_, *this) {
  const std::string caption(layout::window.caption);
  const std::string window_font(layout::window.font.name);
  // The layout's font heights are negative, meaning character height, so the sign is turned to
  // give pixels: -12 becomes 12.
  tarnwick_page_create_window(caption.c_str(), layout::window.client_width, layout::window.client_height,
                              window_font.c_str(), -layout::window.font.height);
  int index = 0;
  for (const TForm1::ControlBinding& binding : form_.controls()) {
    const layout::Control& place = binding.layout;
    const std::string name(place.name);
    const std::string font(place.font.name);
    tarnwick_page_create_control(index, static_cast<int>(place.kind), name.c_str(), place.left, place.top, place.width,
                                 place.height, font.c_str(), -place.font.height, place.font.bold ? 1 : 0,
                                 place.word_wrap ? 1 : 0, tab_index_of(place));
    // The index must equal the position in shown_, because click and pointer_entered look controls
    // up by it. The empty optionals mark that nothing has been shown yet.
    shown_.push_back({place, binding.model, index, {}, {}, {}, {}, {}});
    ++index;
  }
  // Both dialog hooks are in place before FormCreate runs.
  form_.OpenDialog1.run = [this](TOpenDialog& dialog) { return run_open_dialog(dialog); };
  form_.QuestionBox1.run = [](const std::string& question) {
    const std::string caption(layout::window.caption);
    return tarnwick_page_ask(caption.c_str(), question.c_str()) != 0;
  };
  // The models hold the opening texts already.
  show_models();
  loop_.run(&TForm1::FormCreate);
}

// The page lives on after the window, so its timer and port watch are stopped here.
WebForm1::~WebForm1() {
  tarnwick_page_set_timer(0, 0);
  tarnwick_page_watch_port(-1);
  form_.OpenDialog1.run = nullptr;
  form_.QuestionBox1.run = nullptr;
}

void WebForm1::click(int control) {
  // The index comes from the page's script, so one outside shown_ is ignored rather than used.
  if (control < 0 || control >= static_cast<int>(shown_.size())) return;
  const std::string_view name = shown_[static_cast<std::size_t>(control)].layout.name;
  for (const ClickBinding& binding : click_bindings) {
    if (binding.control == name) loop_.run(binding.handler);
  }
}

void WebForm1::pointer_entered(int control) {
  if (control < 0 || control >= static_cast<int>(shown_.size())) return;
  if (shown_[static_cast<std::size_t>(control)].layout.name == "ComboBox_com")
    loop_.run(&TForm1::ComboBox_comMouseEnter);
}

void WebForm1::tick() {
  // A tick can still arrive after the form has stopped its timer; it is dropped.
  if (!timer_.running) return;
  loop_.run(&TForm1::Timer1Timer);
}

void WebForm1::port_input() { loop_.run(&TForm1::port_input); }

// The window does with the file what Open does with a chosen one; a disabled
// Open takes no drop, as it takes no click.
void WebForm1::drop(const std::string& path) {
  loop_.run([&path](TForm1& form) { form.open_dropped_file(path); });
}

bool WebForm1::run_open_dialog(TOpenDialog& dialog) {
  const std::string picked = take_text(tarnwick_page_pick_file(accepted_endings(dialog).c_str()));
  // An empty path counts as cancelled: FileName keeps its earlier value and the form is told that
  // nothing was chosen.
  if (picked.empty()) return false;
  dialog.FileName = picked;
  return true;
}

void WebForm1::take_user_input() {
  for (ShownControl& each : shown_) {
    auto* const* box = std::get_if<TComboBox*>(&each.model);
    if (box == nullptr) continue;
    // Nothing when the user has not edited the box since it was shown.
    if (char* edited = tarnwick_page_combo_text(each.index)) {
      (*box)->Text = take_text(edited);
      // Recorded as shown too, or show_model would send the user's own text straight back into the
      // box.
      each.text = (*box)->Text;
    }
  }
}

// Does nothing, but std::visit in show_models needs an overload for every model type.
void WebForm1::show_model(ShownControl&, const TImage&) {}

void WebForm1::show_model(ShownControl& shown, const TLabel& model) {
  // An optional without a value equals no string, so the first call goes through even when caption
  // and hint are empty.
  if (shown.text == model.Caption && shown.hint == model.Hint) return;
  tarnwick_page_show_label(shown.index, model.Caption.c_str(), model.Hint.c_str());
  shown.text = model.Caption;
  shown.hint = model.Hint;
}

void WebForm1::show_model(ShownControl& shown, const TButton& model) {
  if (shown.text == model.Caption && shown.enabled == model.Enabled) return;
  tarnwick_page_show_button(shown.index, model.Caption.c_str(), model.Enabled ? 1 : 0);
  shown.text = model.Caption;
  shown.enabled = model.Enabled;
}

void WebForm1::show_model(ShownControl& shown, const TComboBox& model) {
  std::string items = joined_lines(model.Items);
  // The page takes the whole box in one call, so a change to any of the four sends all of them.
  if (shown.text == model.Text && shown.items == items && shown.enabled == model.Enabled && shown.hint == model.Hint) {
    return;
  }
  tarnwick_page_show_combo(shown.index, items.c_str(), model.Text.c_str(), model.Enabled ? 1 : 0, model.Hint.c_str());
  shown.text = model.Text;
  shown.hint = model.Hint;
  shown.items = std::move(items);
  shown.enabled = model.Enabled;
}

// A native progress bar clamps the position into its range and shows an
// empty range as empty.
void WebForm1::show_model(ShownControl& shown, const TProgressBar& model) {
  // Compared after clamping, so moves beyond the range cost no call: with 0 to 100, positions 120
  // and 130 both give {0, 100, 100}. An empty range becomes {0, 1, 0}, which also keeps std::clamp
  // from getting bounds in the wrong order.
  const std::array<std::int32_t, 3> wanted =
      model.Max > model.Min ? std::array{model.Min, model.Max, std::clamp(model.Position, model.Min, model.Max)}
                            : std::array<std::int32_t, 3>{0, 1, 0};
  if (shown.range_and_position == wanted) return;
  tarnwick_page_show_progress(shown.index, wanted[0], wanted[1], wanted[2]);
  shown.range_and_position = wanted;
}

void WebForm1::show_models() {
  for (ShownControl& each : shown_) {
    // The type held in the variant picks the show_model overload.
    std::visit([&](auto* model) { show_model(each, *model); }, each.model);
  }
  show_timer();
  watch_port();
}

void WebForm1::show_timer() {
  const TimerSetting wanted = timer_setting(form_.Timer1);
  if (wanted == timer_) return;
  timer_ = wanted;
  // The interval is unsigned but the page takes an int, so larger values stop at 2147483647
  // instead of turning negative.
  const auto interval = static_cast<int>(
      std::min<std::uint32_t>(wanted.interval, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
  tarnwick_page_set_timer(wanted.running ? 1 : 0, interval);
}

void WebForm1::watch_port() {
  const std::intptr_t handle = form_.input_handle();
  // watched_handle_ starts at -1, so nothing is sent until the form first has a port.
  if (handle == watched_handle_) return;
  watched_handle_ = handle;
  tarnwick_page_watch_port(static_cast<int>(handle));
}

void WebForm1::report_error(const std::string& message) {
  const std::string caption(layout::window.caption);
  tarnwick_page_show_error(caption.c_str(), message.c_str());
}

}  // namespace tarnwick::web
