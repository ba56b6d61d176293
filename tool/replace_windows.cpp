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

#include "replace.h"
#include "signals.h"
#include "windows_text.h"

namespace {

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
constexpr unsigned kMaxAttempts = 100;

using replace_detail::Fail;
using replace_detail::FailAndAbandon;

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
bool HoldsTemporary(const Replacement& r, const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  uint64_t volume = 0;
  uint64_t index = 0;
  bool same = Identify(file, &volume, &index) == 0 && volume == r.device && index == r.inode;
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

int OpenStream(int descriptor, Replacement* r, ReplaceError* error) {
  r->stream = _fdopen(descriptor, "wb");
  if (!r->stream) {
    int kept = errno;
    _close(descriptor);
    return Fail(error, kept);
  }
  std::setvbuf(r->stream, nullptr, _IONBF, 0);
  return 0;
}

// The temporary, beside the file replaced: the X's become hexadecimal
// digits until a name is free; _O_EXCL makes the creation fail rather than
// open someone's file.
int CreateTemporary(const std::wstring& target, Replacement* r, int* descriptor) {
  std::wstring directory = DirectoryPart(target);
  std::wstring name = target.substr(directory.size());
  // The name is cut as UTF-8, between characters, then widened again.
  int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, &narrow[0], n, nullptr, nullptr);
  narrow.resize(std::char_traits<char>::length(narrow.c_str()));
  std::string shortened = TemporaryName(narrow);
  int w = MultiByteToWideChar(CP_UTF8, 0, shortened.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(w > 0 ? w : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, shortened.c_str(), -1, &wide[0], w);
  wide.resize(std::char_traits<wchar_t>::length(wide.c_str()));
  wide = directory + wide;
  unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^
                  static_cast<unsigned>(GetTickCount());
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    wchar_t unique[8];
    std::swprintf(unique, 8, L"%06x", (seed + attempt * 40503u) & 0xFFFFFFu);
    wide.replace(wide.size() - 6, 6, unique);
    int error = CreateGuarded(wide.c_str(), descriptor);
    if (error == 0) {
      r->wideTemporary = wide;
      int bytes = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
      r->temporary.assign(static_cast<size_t>(bytes > 1 ? bytes : 2), '\0');
      WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &r->temporary[0], bytes, nullptr, nullptr);
      r->temporary.resize(std::char_traits<char>::length(r->temporary.c_str()));
      if (r->temporary.empty()) r->temporary = "?";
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

}  // namespace

int BeginReplacement(const char* target, Replacement* out, ReplaceError* error) {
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
  if (kind == TargetKind::kOther) {
    int descriptor = -1;
    errno_t e = _wsopen_s(&descriptor, path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (e != 0) return Fail(error, e);
    return OpenStream(descriptor, out, error);
  }
  out->widePath = finalPath;
  out->replacesFile = kind == TargetKind::kRegular;
  int descriptor = -1;
  if (CreateTemporary(finalPath, out, &descriptor) != 0) return Fail(error, errno);
  HANDLE created = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  if (Identify(created, &out->device, &out->inode) != 0) {
    int kept = ErrnoFromWindows(GetLastError());
    _close(descriptor);
    AbandonReplacement(out);
    return Fail(error, kept);
  }
  if (OpenStream(descriptor, out, error) != 0) {
    AbandonReplacement(out);
    return -1;
  }
  return 0;
}

int FinishReplacement(Replacement* r, ReplaceError* error) {
  std::FILE* stream = r->stream;
  if (r->temporary.empty()) {
    r->stream = nullptr;
    if (stream && std::fclose(stream) != 0) return Fail(error, errno);
    return 0;
  }
  // Without the flush, a crash soon after the move could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (r->replacesFile && _commit(_fileno(stream)) != 0) return FailAndAbandon(r, error, errno);
  r->stream = nullptr;
  // MoveFileExW needs the temporary closed.
  if (std::fclose(stream) != 0) return FailAndAbandon(r, error, errno);
  // Closed, the temporary can be swapped by another program that may
  // write the directory: a file put under its name is not moved over the
  // destination, and one put under the destination's right after the move
  // is reported.
  if (!HoldsTemporary(*r, r->wideTemporary)) {
    return FailAndAbandon(r, error, 0, Message::kTemporaryReplaced);
  }
  if (RenameGuarded(r->widePath.c_str()) != 0) return FailAndAbandon(r, error, errno);
  r->temporary.clear();
  if (!HoldsTemporary(*r, r->widePath)) {
    return Fail(error, 0, Message::kReplacedAfterWritten);
  }
  return 0;
}

void AbandonReplacement(Replacement* r) {
  if (r->stream) std::fclose(r->stream);
  r->stream = nullptr;
  if (!r->temporary.empty()) RemoveGuarded();
  r->temporary.clear();
}
