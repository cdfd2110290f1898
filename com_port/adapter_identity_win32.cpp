// windows.h first: setupapi.h relies on its types.
#include <windows.h>

#include <setupapi.h>

#include <cstring>
#include <memory>

#include "com_port/adapter_identity.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

// The setup class of serial and parallel ports.
constexpr GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The list from SetupDiGetClassDevsW has to be destroyed by its caller; the deleter does this on
// every return from adapter_identity.
struct DeviceListCloser {
  void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};
using DeviceList = std::unique_ptr<void, DeviceListCloser>;

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

std::string property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD which) {
  wchar_t text[512] = {};
  // The size given is one wchar_t less than the zeroed buffer, so the text stays terminated even
  // if the registry value has no terminator.
  if (!SetupDiGetDeviceRegistryPropertyW(list, &device, which, nullptr, reinterpret_cast<BYTE*>(text),
                                         sizeof text - sizeof(wchar_t), nullptr)) {
    return {};
  }
  return win32::narrow(text);
}

std::string port_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
  const HKEY opened = SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // Failure is INVALID_HANDLE_VALUE, not null, so it is tested before Key takes the handle;
  // otherwise the deleter would try to close it.
  if (opened == INVALID_HANDLE_VALUE) return {};
  const Key key(opened);
  wchar_t name[64] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  // A value that is not plain text counts as no name, and adapter_identity then skips the device.
  return status == ERROR_SUCCESS && type == REG_SZ ? win32::narrow(name) : std::string();
}

// "USB\VID_0403&PID_6001\A50285BI": a USB device's serial number is the last
// part of its instance id.
std::string usb_serial(HDEVINFO list, SP_DEVINFO_DATA& device) {
  wchar_t id[512] = {};
  if (!SetupDiGetDeviceInstanceIdW(list, &device, id, 511, nullptr)) return {};
  const std::string instance = win32::narrow(id);
  const auto pid = instance.find("PID_");
  const auto last = instance.rfind('\\');
  // In the example the last backslash follows PID_, which leaves A50285BI. An id without PID_, or
  // with no part after it, gives an empty serial.
  if (pid == std::string::npos || last == std::string::npos || last < pid) return {};
  return instance.substr(last + 1);
}

}  // namespace

AdapterIdentity adapter_identity(const std::string& port) {
  // "\\.\COM12" names COM12 too.
  const std::string wanted = port.starts_with("\\\\.\\") ? port.substr(4) : port;
  HDEVINFO opened = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
  if (opened == INVALID_HANDLE_VALUE) return {};
  const DeviceList list(opened);
  SP_DEVINFO_DATA device{};
  // SetupDiEnumDeviceInfo fails unless cbSize is set beforehand.
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
    const std::string name = port_name(list.get(), device);
    // The comparison ignores case, so a typed "com12" finds COM12.
    if (name.empty() || _stricmp(name.c_str(), wanted.c_str()) != 0) continue;
    return {property(list.get(), device, SPDRP_MFG), property(list.get(), device, SPDRP_DEVICEDESC),
            usb_serial(list.get(), device)};
  }
  return {};
}

}  // namespace tarnwick
