/*
 * Finds a port's FTDI latency timer by walking the registry two levels deep, device and then
 * instance, until a PortName matches, and turns the value into a report with advice. The registry
 * is only read, so the report's found and current timers are the same. A key that cannot be opened
 * is skipped and the search goes on; no match gives an empty result.
 */
#include "com_port/ftdi_latency_win32.h"

#include <windows.h>

#include <array>

#include "common/unique_handle.h"
#include "common/win32_text.h"

namespace tarnwick {
namespace {

// Subkey names are at most 255 characters.
using KeyName = std::array<wchar_t, 256>;

// Calls `visit` with each subkey's name until it returns true.
template <class Visit>
bool any_subkey(HKEY key, Visit visit) {
  KeyName name{};
  for (DWORD index = 0;; ++index) {
    // RegEnumKeyExW overwrites the length with the number of characters copied, so the full
    // capacity is set again on each pass.
    auto length = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumKeyExW(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return false;
    if (status != ERROR_SUCCESS) continue;
    if (visit(std::wstring(name.data(), length))) return true;
  }
}

std::optional<std::wstring> text_value(HKEY key, const wchar_t* name) {
  std::array<wchar_t, 64> text{};
  // One element is held back from the size: a registry string may lack its terminator, and the
  // zeroed last element then ends the text. A longer value fails with ERROR_MORE_DATA and counts
  // as absent.
  auto size = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  return std::wstring(text.data());
}

std::optional<std::uint32_t> number_value(HKEY key, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD) {
    return std::nullopt;
  }
  return value;
}

// "\\.\COM5" and "COM5" both name COM5.
std::wstring port_name_of(const std::string& port) {
  const std::wstring wide = win32::widen(port);
  // In \\.\COM5 the last backslash is at index 3, so the name starts at 4. A path that ends in a
  // backslash gives an empty name, which the caller must check for.
  const auto last = wide.find_last_of(L'\\');
  return last == std::wstring::npos ? wide : wide.substr(last + 1);
}

}  // namespace

std::optional<std::uint32_t> ftdi_latency_timer(const std::string& port) {
  const std::wstring wanted = port_name_of(port);
  if (wanted.empty()) return std::nullopt;
  UniqueRegistryKey bus;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", 0, KEY_READ, bus.out()) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> timer;
  any_subkey(bus.get(), [&](const std::wstring& device_name) {
    UniqueRegistryKey device;
    if (RegOpenKeyExW(bus.get(), device_name.c_str(), 0, KEY_READ, device.out()) != ERROR_SUCCESS) return false;
    return any_subkey(device.get(), [&](const std::wstring& instance) {
      UniqueRegistryKey parameters;
      const std::wstring path = instance + L"\\Device Parameters";
      if (RegOpenKeyExW(device.get(), path.c_str(), 0, KEY_READ, parameters.out()) != ERROR_SUCCESS) return false;
      const std::optional<std::wstring> name = text_value(parameters.get(), L"PortName");
      if (!name || _wcsicmp(name->c_str(), wanted.c_str()) != 0) return false;
      // The search stops at the matching port even when LatencyTimer is missing or is not a
      // REG_DWORD; `timer` then stays empty.
      timer = number_value(parameters.get(), L"LatencyTimer");
      return true;
    });
  });
  return timer;
}

PortLatency ftdi_port_latency(const std::string& port) {
  PortLatency latency;
  latency.timer_found_ms = latency.timer_ms = ftdi_latency_timer(port);
  // Without a timer there is nothing to judge, so low_latency keeps its default and no advice is
  // given.
  if (!latency.timer_ms) return latency;
  latency.low_latency = *latency.timer_ms <= low_latency_limit_ms;
  if (!latency.low_latency) {
    latency.advice = latency_advice(win32::narrow(port_name_of(port)), *latency.timer_ms,
                                    "in Device Manager open the port's Properties, Port Settings, Advanced, and "
                                    "set Latency Timer (msec) to 1 (it takes an administrator, once per adapter)");
  }
  return latency;
}

}  // namespace tarnwick
