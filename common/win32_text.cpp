/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages. Each
 * conversion calls the API twice, first without a buffer to learn the length, then to fill a
 * string of that size.
 */
#include "common/win32_text.h"

#include <windows.h>

#include <memory>

namespace tarnwick::win32 {

std::wstring widen(std::string_view utf8) {
  // The API treats a source length of zero as an error, so empty text returns early.
  if (utf8.empty()) return {};
  const int source = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), source, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), source, wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int source = static_cast<int>(utf16.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), source, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), source, text.data(), length, nullptr, nullptr);
  return text;
}

std::string system_message(unsigned long error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and wants the address of our pointer, hence
  // the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
  if (length == 0) return "system error " + std::to_string(error);
  std::string message = narrow({buffer, length});
  // "Access is denied.\r\n" becomes "Access is denied."
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

std::string last_error_message() { return system_message(GetLastError()); }

}  // namespace tarnwick::win32
