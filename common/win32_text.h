#pragma once
// Text at the edge of the Windows API: the program keeps UTF-8 everywhere and
// converts only where a wide-character call needs it, and every failure that
// reaches the user carries the operating system's own words.
#include <string>
#include <string_view>

namespace tarnwick::win32 {

// Invalid sequences become U+FFFD rather than failing: a name the user typed
// must still reach CreateFileW, which then reports it as not found.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// FormatMessageW's text for a system error code (a DWORD), without the
// trailing line break; "system error N" when the system has no text for it.
std::string system_message(unsigned long error);
// system_message(GetLastError()), read before anything else can change it.
std::string last_error_message();

}  // namespace tarnwick::win32
