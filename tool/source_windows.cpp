// SPDX-License-Identifier: MIT
// source_windows.cpp - the source opened once, on Windows: one handle,
// judged by its type and attributes, read through the C library's stream
// on it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "source.h"
#include "windows_text.h"

namespace {

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;

// FILETIME counts 100-nanosecond ticks.
void SplitTicks(LARGE_INTEGER time, int64_t* seconds, int64_t* nanoseconds) {
  uint64_t ticks = static_cast<uint64_t>(time.QuadPart);
  *seconds = static_cast<int64_t>(ticks / 10000000u);
  *nanoseconds = static_cast<int64_t>(ticks % 10000000u * 100u);
}

// The volume's serial number and the file's index tell a file renamed into
// the source's place; the change time comes from the basic information.
int StampHandle(HANDLE file, FileStamp* stamp, bool* regular) {
  BY_HANDLE_FILE_INFORMATION info{};
  *regular = false;
  *stamp = FileStamp{};
  if (GetFileType(file) != FILE_TYPE_DISK) return 0;
  if (!GetFileInformationByHandle(file, &info)) {
    errno = ErrnoFromWindows(GetLastError());
    return -1;
  }
  *regular = (info.dwFileAttributes & kNotAFile) == 0;
  stamp->device = info.dwVolumeSerialNumber;
  stamp->inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    errno = ErrnoFromWindows(GetLastError());
    return -1;
  }
  SplitTicks(basic.LastWriteTime, &stamp->modifiedSeconds, &stamp->modifiedNanoseconds);
  SplitTicks(basic.ChangeTime, &stamp->changedSeconds, &stamp->changedNanoseconds);
  return 0;
}

}  // namespace

SourceOpening OpenSource(const char* path, ReadStream* stream, FileStamp* stamp, int* sysErrno) {
  // Sharing everything, so that no other program is disturbed; backup
  // semantics let a directory be opened, to be refused as one.
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *sysErrno = ErrnoFromWindows(GetLastError());
    return SourceOpening::kFailed;
  }
  bool regular = false;
  if (StampHandle(file, stamp, &regular) != 0) {
    *sysErrno = errno;
    CloseHandle(file);
    return SourceOpening::kFailed;
  }
  if (!regular) {
    CloseHandle(file);
    return SourceOpening::kNotRegular;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    *sysErrno = errno;
    CloseHandle(file);
    return SourceOpening::kFailed;
  }
  std::FILE* opened = _fdopen(descriptor, "rb");
  if (!opened) {
    *sysErrno = errno;
    _close(descriptor);
    return SourceOpening::kFailed;
  }
  stream->reset(opened);
  return SourceOpening::kOpened;
}

int StampStream(std::FILE* stream, FileStamp* stamp) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  bool regular = false;
  return StampHandle(file, stamp, &regular);
}
