// windows.h first: setupapi.h relies on its types.
#include <windows.h>

#include <setupapi.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <memory>

#include "com_port/port_details.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

// The setup class of serial and parallel ports.
constexpr GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct DeviceListCloser {
  void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};
using DeviceList = std::unique_ptr<void, DeviceListCloser>;

std::string property(HDEVINFO list, SP_DEVINFO_DATA& device, DWORD which) {
  wchar_t text[512] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(list, &device, which, nullptr, reinterpret_cast<BYTE*>(text),
                                         sizeof text - sizeof(wchar_t), nullptr)) {
    return {};
  }
  return win32::narrow(text);
}

std::string port_name(HDEVINFO list, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  wchar_t name[64] = {};
  DWORD size = sizeof name - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? win32::narrow(name) : std::string();
}

// "USB\VID_0403&PID_6001\A50285BI": the ids, and the serial number as the
// last part of the instance id.
void add_usb_details(HDEVINFO list, SP_DEVINFO_DATA& device, PortDetails& details) {
  wchar_t id[512] = {};
  if (!SetupDiGetDeviceInstanceIdW(list, &device, id, 511, nullptr)) return;
  const std::string instance = win32::narrow(id);
  const auto vid = instance.find("VID_");
  const auto pid = instance.find("PID_");
  if (vid == std::string::npos || pid == std::string::npos) return;
  details.usb = true;
  details.usb_id = instance.substr(vid + 4, 4) + ":" + instance.substr(pid + 4, 4);
  for (char& c : details.usb_id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto last = instance.rfind('\\'); last != std::string::npos && last > pid) {
    details.serial = instance.substr(last + 1);
  }
}

}  // namespace

std::vector<PortDetails> describe_ports(const TStrings& names) {
  std::vector<PortDetails> found;
  for (const std::string& name : names) found.emplace_back().name = name;
  HDEVINFO opened = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
  if (opened == INVALID_HANDLE_VALUE) return found;
  const DeviceList list(opened);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(list.get(), index, &device); ++index) {
    const std::string port = port_name(list.get(), device);
    for (PortDetails& details : found) {
      // "\\.\COM12", as a user may type it, names COM12 too.
      const std::string& name = details.name;
      const char* bare = name.starts_with("\\\\.\\") ? name.c_str() + 4 : name.c_str();
      if (port.empty() || _stricmp(bare, port.c_str()) != 0) continue;
      details.alias = property(list.get(), device, SPDRP_FRIENDLYNAME);
      details.maker = property(list.get(), device, SPDRP_MFG);
      details.product = property(list.get(), device, SPDRP_DEVICEDESC);
      details.driver = property(list.get(), device, SPDRP_SERVICE);
      add_usb_details(list.get(), device, details);
    }
  }
  return found;
}

}  // namespace tarnwick
