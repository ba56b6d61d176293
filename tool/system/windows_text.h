// SPDX-License-Identifier: MIT
// windows_text.h - what the Windows units share: paths in UTF-16 and the
// system's error codes as the C library's error numbers.
#ifndef PIXNEG_TOOL_WINDOWS_TEXT_H_
#define PIXNEG_TOOL_WINDOWS_TEXT_H_

#include <windows.h>

#include <cerrno>
#include <string>

// Paths are converted with the code page the C library's narrow calls use
// (UTF-8, by pixneg.exe's manifest), so that a name means the same file to
// both.
inline std::wstring WidePath(const char* path) {
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

inline int ErrnoFromWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

#endif  // PIXNEG_TOOL_WINDOWS_TEXT_H_
