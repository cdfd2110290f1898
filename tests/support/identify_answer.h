#pragma once
// Whether the window has dispatched the device's answer to identify. Only an
// identification reply writes 请选择固件 into the status, so after Connect
// the status alone tells. Open's identify goes out while the status already
// says so: an IdentifyProbe clears it first, and the reply writes it again.
#include "main_form/texts.h"
#include "main_form/tform1.h"

namespace tarnwick::testing {

[[nodiscard]] inline bool identify_answered(const TForm1& form) {
  return form.Label_info.Caption == texts::choose_firmware;
}

class IdentifyProbe {
 public:
  explicit IdentifyProbe(TForm1& form) : form_(form) { form_.Label_info.Caption.clear(); }
  [[nodiscard]] bool answered() const { return identify_answered(form_); }

 private:
  TForm1& form_;
};

}  // namespace tarnwick::testing
