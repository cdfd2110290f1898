// The program entry of the web page: the one window, made once the page's
// script has loaded, and the entries through which web_page.js hands it
// what the user and the port do. The runtime stays after main returns; the
// page's events drive the window from then on.
#include <emscripten.h>

#include <memory>
#include <string>

#include "app/web/web_form1.h"

namespace {

std::unique_ptr<tarnwick::web::WebForm1> window;

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void tarnwick_click(int control) {
  if (window) window->click(control);
}

EMSCRIPTEN_KEEPALIVE void tarnwick_pointer_entered(int control) {
  if (window) window->pointer_entered(control);
}

EMSCRIPTEN_KEEPALIVE void tarnwick_tick() {
  if (window) window->tick();
}

EMSCRIPTEN_KEEPALIVE void tarnwick_port_input() {
  if (window) window->port_input();
}

EMSCRIPTEN_KEEPALIVE void tarnwick_drop(const char* path) {
  // Copied: the page frees its text once this call returns.
  const std::string dropped(path);
  if (window) window->drop(dropped);
}
}

int main() {
  window = std::make_unique<tarnwick::web::WebForm1>();
  return 0;
}
