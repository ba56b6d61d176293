// SPDX-License-Identifier: MIT
// replace_windows.cpp - the destination replaced on Windows: the temporary
// is created with _O_EXCL, shared with no other writer, and written through
// the descriptor _wsopen_s gave, then moved over the destination with
// MoveFileExW; its volume and file index tell it from a file put under its
// name, before the move and after.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

#include "descriptor.h"
#include "guarded.h"
#include "mode.h"
#include "replace.h"
#include "replace_internal.h"
#include "windows_text.h"

namespace {

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;

using replace_detail::Fail;
using replace_detail::FailAndAbandon;
using replace_detail::OpenStream;

// What the destination is before anything is written.
enum class TargetKind { kMissing, kRegular, kOther };

// Opens `path` for its attributes only, sharing everything, so that no
// other program is disturbed; backup semantics let a directory be opened.
// Links are followed, so a link's final target is what is looked at, and
// its path is what *finalPath gets. Returns 0, or -1 with errno set.
int LookAt(const std::wstring& path, TargetKind* kind, std::wstring* finalPath) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWindows(GetLastError());
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool onDisk = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
  *kind = onDisk && (info.dwFileAttributes & kNotAFile) == 0 ? TargetKind::kRegular
                                                              : TargetKind::kOther;
  *finalPath = path;
  // Only a link's path is looked up: a plain file keeps the path as given.
  DWORD own = GetFileAttributesW(path.c_str());
  bool link = own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (*kind == TargetKind::kRegular && link) {
    // A longer path says how much room it needs, its terminator included.
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD n = GetFinalPathNameByHandleW(file, &buffer[0], static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED);
    if (n >= buffer.size()) {
      buffer.assign(n, L'\0');
      n = GetFinalPathNameByHandleW(file, &buffer[0], static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED);
    }
    DWORD lookup = GetLastError();
    CloseHandle(file);
    // Without the target's path the link itself would be replaced.
    if (n == 0 || n >= buffer.size()) {
      errno = n == 0 ? ErrnoFromWindows(lookup) : ENAMETOOLONG;
      return -1;
    }
    finalPath->assign(buffer.c_str(), n);
    return 0;
  }
  CloseHandle(file);
  return 0;
}

// The volume and file index of the file open as `file`. Returns 0, or -1.
int Identify(HANDLE file, uint64_t* volume, uint64_t* index) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return -1;
  *volume = info.dwVolumeSerialNumber;
  *index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return 0;
}

// Whether `path` (not what a link there leads to) is the file written.
bool HoldsTemporary(const ReplacementPlatform& p, const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  uint64_t volume = 0;
  uint64_t index = 0;
  bool same = Identify(file, &volume, &index) == 0 && volume == p.volume && index == p.index;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return same;
}

// Whether `path` itself (not what it leads to) exists: a link whose target
// is missing.
bool LinkExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The directory part of a path, with its last separator.
std::wstring DirectoryPart(const std::wstring& path) {
  size_t slash = path.find_last_of(L"/\\:");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The temporary, beside the file replaced: its name is made as UTF-8 and
// cut between characters, then widened, and its X's are made unique until
// a name is free; _O_EXCL makes the creation fail rather than open
// someone's file. Sets p->temporary to its path.
int CreateTemporary(const std::wstring& target, ReplacementPlatform* p, Descriptor* descriptor) {
  std::wstring directory = DirectoryPart(target);
  std::wstring name = target.substr(directory.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &narrow[0], n, nullptr, nullptr);
  narrow.resize(std::char_traits<char>::length(narrow.c_str()));
  std::string shortened = replace_detail::TemporaryName(narrow);
  int w = MultiByteToWideChar(CP_UTF8, 0, shortened.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(w > 0 ? w : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, shortened.c_str(), -1, &wide[0], w);
  wide.resize(std::char_traits<wchar_t>::length(wide.c_str()));
  wide = directory + wide;
  for (unsigned attempt = 0; attempt < replace_detail::kMaxAttempts; ++attempt) {
    replace_detail::MakeUnique(&shortened, attempt);
    // The unique characters are ASCII, the same in both forms.
    const size_t unique = replace_detail::kUniqueLength;
    for (size_t i = 0; i < unique && i < wide.size(); ++i) {
      wide[wide.size() - unique + i] = static_cast<wchar_t>(shortened[shortened.size() - unique + i]);
    }
    int fd = -1;
    int error = CreateGuarded(wide.c_str(), &fd);
    if (error == 0) {
      p->temporary = wide;
      descriptor->Reset(fd);
      return 0;
    }
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// The modes, one function each. Each returns 0 with `out` begun, or -1
// with *error and nothing created or changed.

// In place: a device, or whatever else is not a file on a disk.
int BeginInPlace(const std::wstring& path, Replacement* out, ReplaceError* error) {
  int fd = -1;
  errno_t e = _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                        _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (e != 0) return Fail(error, e);
  Descriptor descriptor(fd);
  return OpenStream(&descriptor, ReplacementState::kInPlace, out, error);
}

// Through a temporary beside the file at `finalPath`. Windows has no
// write in place for a file it could replace: a temporary that cannot be
// made is the run's failure.
int BeginTemporary(const std::wstring& finalPath, bool replacesFile, Replacement* out,
                   ReplaceError* error) {
  ReplacementPlatform& p = out->platform;
  p.path = finalPath;
  p.replacesFile = replacesFile;
  Descriptor descriptor;
  if (CreateTemporary(finalPath, &p, &descriptor) != 0) return FailAndAbandon(out, error, errno);
  out->state = ReplacementState::kTemporary;
  HANDLE created = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor.get()));
  if (Identify(created, &p.volume, &p.index) != 0) {
    int kept = ErrnoFromWindows(GetLastError());
    descriptor.Reset();
    return FailAndAbandon(out, error, kept);
  }
  if (OpenStream(&descriptor, ReplacementState::kTemporary, out, error) != 0) {
    descriptor.Reset();  // Windows removes no file that is open
    return replace_detail::Abandoned(out, error);
  }
  return 0;
}

}  // namespace

int replace_detail::Begin(const char* target, Replacement* out, ReplaceError* error,
                          bool temporaryOnly) {
  if (target[0] == '\0') return Fail(error, ENOENT);
  std::wstring path = WidePath(target);
  TargetKind kind = TargetKind::kMissing;
  std::wstring finalPath;
  if (LookAt(path, &kind, &finalPath) != 0) {
    if (errno != ENOENT) return Fail(error, errno);
    if (LinkExists(path)) return Fail(error, 0, Message::kDanglingLink);
    kind = TargetKind::kMissing;
    finalPath = path;
  }
  DestinationLook look;
  look.kind = kind == TargetKind::kRegular ? DestinationLook::Kind::kRegular
              : kind == TargetKind::kOther ? DestinationLook::Kind::kOther
                                           : DestinationLook::Kind::kMissing;
  const ModeChoice choice = ChooseWriteMode(look);
  if (choice.mode == WriteMode::kTemporary) {
    return BeginTemporary(finalPath, kind == TargetKind::kRegular, out, error);
  }
  if (choice.mode != WriteMode::kInPlace) return Fail(error, choice.sysErrno, choice.reason);
  return temporaryOnly ? 0 : BeginInPlace(path, out, error);
}

int BeginStandardOutput(Replacement* out, ReplaceError* error) {
  // A descriptor of its own, in binary mode: the C library's text mode
  // would turn each line feed of the image into two bytes.
  Descriptor descriptor(_dup(1));
  if (!descriptor.valid()) return Fail(error, errno);
  _setmode(descriptor.get(), _O_BINARY);
  return OpenStream(&descriptor, ReplacementState::kNamed, out, error);
}

int replace_detail::FinishTemporary(Replacement* r, ReplaceError* error) {
  ReplacementPlatform& p = r->platform;
  std::FILE* stream = r->stream;
  // Without the flush, a crash soon after the move could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (p.replacesFile && _commit(_fileno(stream)) != 0) return FailAndAbandon(r, error, errno);
  r->stream = nullptr;
  // MoveFileExW needs the temporary closed.
  if (std::fclose(stream) != 0) return FailAndAbandon(r, error, errno);
  // Closed, the temporary can be swapped by another program that may
  // write the directory: a file put under its name is not moved over the
  // destination, and one put under the destination's right after the move
  // is reported.
  if (!HoldsTemporary(p, p.temporary)) {
    return FailAndAbandon(r, error, 0, Message::kTemporaryReplaced);
  }
  if (RenameGuarded(p.path.c_str()) != 0) return FailAndAbandon(r, error, errno);
  r->state = ReplacementState::kIdle;
  const bool ours = HoldsTemporary(p, p.path);
  r->platform = ReplacementPlatform();
  if (!ours) return Fail(error, 0, Message::kReplacedAfterWritten);
  return 0;
}

void replace_detail::RemoveTemporary(Replacement* r) {
  // A file open without FILE_SHARE_DELETE cannot be removed: the stream is
  // closed first.
  if (r->stream) std::fclose(r->stream);
  r->stream = nullptr;
  RemoveGuarded();
}
