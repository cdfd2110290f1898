#include "main_form/handler_loop.h"

#include <algorithm>
#include <exception>

#include "image_file/firmware_image.h"
#include "image_file/image_file.h"
#include "main_form/texts.h"

namespace tarnwick {

std::vector<const layout::Control*> tab_order() {
  std::vector<const layout::Control*> order;
  for (const layout::Control& control : layout::controls) {
    if (control.tab_order != layout::no_tab_stop) order.push_back(&control);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const layout::Control* a, const layout::Control* b) { return a->tab_order < b->tab_order; });
  return order;
}

TimerSetting timer_setting(const TTimer& model) {
  if (!model.Enabled || model.Interval == 0) return {};
  return {true, model.Interval};
}

ScreenRect centred_in(const ScreenRect& work_area, int width, int height) {
  return {work_area.left + std::max(0, (work_area.width - width) / 2),
          work_area.top + std::max(0, (work_area.height - height) / 2), width, height};
}

std::string failure_text(const std::exception& failure) {
  std::string_view heading = texts::operation_failed;
  if (dynamic_cast<const EConvertError*>(&failure) != nullptr) {
    // The conversion error is the form's own text, in the window's language already.
    return failure.what();
  }
  if (const auto* refused = dynamic_cast<const ImageRefused*>(&failure)) {
    heading = refused->reason() == ImageRefused::Reason::not_firmware ? texts::not_firmware : texts::bad_hex_file;
  } else if (dynamic_cast<const EInOutError*>(&failure) != nullptr) {
    heading = texts::file_unreadable;
  }
  return std::string(heading) + "：" + failure.what();
}

void HandlerLoop::run(void (TForm1::*handler)()) {
  run([handler](TForm1& form) { (form.*handler)(); });
}

void HandlerLoop::run(const std::function<void(TForm1&)>& handler) {
  face_.take_user_input();
  std::string failure;
  try {
    handler(form_);
  } catch (const std::exception& error) {
    failure = failure_text(error);
  }
  // What the handler changed before it failed is shown too, before a modal
  // box goes up, so the window behind it is current and a stopped timer stays stopped.
  face_.show_models();
  if (failure.empty() || reporting_) return;
  reporting_ = true;
  face_.report_error(failure);
  reporting_ = false;
  face_.show_models();
}

}  // namespace tarnwick
