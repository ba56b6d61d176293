// SPDX-License-Identifier: MIT
// source_windows.cpp - the source opened once, on Windows: one handle,
// judged by its type and attributes, read through the C library's stream
// on it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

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

// Gives *source a stream on the C library's descriptor `descriptor`, of a
// regular file (stamped as `stamp`) or a pipe.
SourceOpening Adopt(int descriptor, bool regular, const FileStamp& stamp, Source* source,
                    int* sysErrno) {
  source->regular = regular;
  if (regular) {
    // Standard input may be a file read part way: the image starts where
    // it stands.
    __int64 at = _lseeki64(descriptor, 0, SEEK_CUR);
    if (at < 0) {
      *sysErrno = errno;
      _close(descriptor);
      return SourceOpening::kFailed;
    }
    source->start = static_cast<uint64_t>(at);
    source->stamp = stamp;
  }
  std::FILE* opened = _fdopen(descriptor, "rb");
  if (!opened) {
    *sysErrno = errno;
    _close(descriptor);
    return SourceOpening::kFailed;
  }
  source->stream.reset(opened);
  return SourceOpening::kOpened;
}

// Standard input, through a descriptor of its own in binary mode: a file or
// a pipe, as the shell gave it.
SourceOpening OpenStandardInput(Source* source, int* sysErrno) {
  HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(0));
  if (input == INVALID_HANDLE_VALUE) {
    *sysErrno = EBADF;
    return SourceOpening::kFailed;
  }
  FileStamp stamp{};
  bool regular = false;
  const DWORD type = GetFileType(input);
  // A file whose handle tells no identity or times (Wine's handle on a
  // file the shell redirected) is read as a pipe is: forward, to the end
  // of the image, without the stamps.
  if (StampHandle(input, &stamp, &regular) != 0) regular = false;
  if (!regular && type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) {
    return SourceOpening::kNotRegular;
  }
  int descriptor = _dup(0);
  if (descriptor < 0) {
    *sysErrno = errno;
    return SourceOpening::kFailed;
  }
  _setmode(descriptor, _O_BINARY);
  return Adopt(descriptor, regular, stamp, source, sysErrno);
}

}  // namespace

SourceOpening OpenSource(const char* path, Source* source, int* sysErrno) {
  if (std::strcmp(path, kStandardStream) == 0) return OpenStandardInput(source, sysErrno);
  // Sharing everything, so that no other program is disturbed; backup
  // semantics let a directory be opened, to be refused as one.
  HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *sysErrno = ErrnoFromWindows(GetLastError());
    return SourceOpening::kFailed;
  }
  FileStamp stamp{};
  bool regular = false;
  if (StampHandle(file, &stamp, &regular) != 0) {
    *sysErrno = errno;
    CloseHandle(file);
    return SourceOpening::kFailed;
  }
  // A named pipe is read through to its end; a directory or a device is
  // refused.
  if (!regular && GetFileType(file) != FILE_TYPE_PIPE) {
    CloseHandle(file);
    return SourceOpening::kNotRegular;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) {
    *sysErrno = errno;
    CloseHandle(file);
    return SourceOpening::kFailed;
  }
  return Adopt(descriptor, regular, stamp, source, sysErrno);
}

int StampStream(std::FILE* stream, FileStamp* stamp) {
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  bool regular = false;
  return StampHandle(file, stamp, &regular);
}

size_t ReadHeadAgain(const Source& source, uint8_t* head, size_t capacity) {
  // An offset of its own for each read, given in the OVERLAPPED record;
  // the stream is read no more, so that the file pointer moves matters not.
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source.stream.get())));
  size_t have = 0;
  while (have < capacity) {
    OVERLAPPED at{};
    uint64_t offset = source.start + have;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(file, head + have, static_cast<DWORD>(capacity - have), &n, &at) || n == 0) {
      break;
    }
    have += n;
  }
  return have;
}
