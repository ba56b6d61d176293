// SPDX-License-Identifier: MIT
// transport_posix.cpp - the codec's transport on POSIX hosts: off_t seeks
// and sizes (64 bits wide; the build asks for them on 32-bit hosts), and the
// rows through the stream's descriptor in vectored calls at their own
// offsets, one entry per row, so that no stream buffer copies them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>  // IOV_MAX
#include <cstdio>

#include "transport.h"

namespace bmp_detail {
namespace {

// Entries in one call: the system's limit, which POSIX puts at 16 or more,
// up to 1024 (16 KiB of entries on the stack). Linux has a limit (1024); a
// missing one there is a missing header, which would cut every call to 16
// rows.
#if defined(__linux__) && !defined(IOV_MAX)
#error "IOV_MAX is not defined: <climits> defines it on Linux"
#endif
#if defined(IOV_MAX) && IOV_MAX < 1024
constexpr size_t kMaxVectors = IOV_MAX;
#elif defined(IOV_MAX)
constexpr size_t kMaxVectors = 1024;
#else
constexpr size_t kMaxVectors = 16;
#endif
// Bytes in one call: the loader exchanges red and blue in the rows of a
// call while they are still in cache, and one very large write was slower
// than many of this size on ext4.
constexpr size_t kVectorBatchBytes = kBlockBytes;

// Whether `more` bytes join a call's `bytes` within kVectorBatchBytes; a
// first row longer than that makes a call of its own.
bool FitsBatch(size_t bytes, size_t more) {
  return bytes <= kVectorBatchBytes && more <= kVectorBatchBytes - bytes;
}

// Writes all the entries at `at`, which it uses up; a call may stop short,
// and the next goes on from there.
bool WriteVectorsAt(int fd, iovec* vectors, size_t count, uint64_t at) {
  while (count > 0) {
    ssize_t put = pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<uint64_t>(put);
    count = DropDone(&vectors, count, static_cast<size_t>(put));
  }
  return true;
}

// Fills the entries from `at` on; a call may stop short (a signal, the
// system's cap on one call), and the next goes on from there.
int32_t ReadVectorsAt(int fd, iovec* vectors, size_t count, uint64_t at, BmpError* error) {
  while (count > 0) {
    ssize_t got = preadv(fd, vectors, static_cast<int>(count), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(error, BmpErrorCode::kRead, 0, errno);
    if (got == 0) return Fail(error, BmpErrorCode::kTruncated);
    at += static_cast<uint64_t>(got);
    count = DropDone(&vectors, count, static_cast<size_t>(got));
  }
  return 0;
}

}  // namespace

bool StreamLength(std::FILE* file, bool maySeek, uint64_t* length) {
  int fd = fileno(file);
  if (fd < 0) {
    // A stream without a descriptor (fmemopen) has its end found by a seek.
    if (!maySeek || fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0) return false;
    *length = static_cast<uint64_t>(end);
    return true;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *length = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  return true;
}

bool StreamPosition(std::FILE* file, uint64_t* position) {
  off_t at = ftello(file);
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

bool SeekTo(std::FILE* file, uint64_t offset) {
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int PositionedDescriptor(std::FILE* file) {
  int fd = fileno(file);
  if (fd < 0 || lseek(fd, 0, SEEK_CUR) < 0) return -1;
  return fd;
}

int64_t ReadAt(int fd, uint8_t* bytes, size_t size, uint64_t at) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

// One entry per row, bottom row last in a bottom-up file's calls, and a
// reordered row's padding (24 bits) into a scratch entry that all rows
// share. A call's rows are reordered while they are in cache. The
// descriptor's offset is not used.
int32_t ReadImageRowsAt(int fd, uint64_t at, uint8_t* buffer, const BmpInfo* info,
                        const Geometry& g, BmpError* error) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  bool scratchPadding = !DepthOf(info->format)->palette && g.rowSize > g.pixelBytes;
  size_t intoBuffer = scratchPadding ? g.pixelBytes : g.rowSize;
  size_t entriesPerRow = scratchPadding ? 2 : 1;
  uint8_t scratch[3] = {0, 0, 0};
  iovec vectors[kMaxVectors];
  for (size_t k = 0; k < g.rows;) {
    size_t first = k;
    size_t count = 0;
    size_t bytes = 0;
    // At least one row a call, however long.
    while (k < g.rows && count + entriesPerRow <= kMaxVectors &&
           (count == 0 || FitsBatch(bytes, g.rowSize))) {
      vectors[count++] = {buffer + BufferRow(info, g.rows, k) * stride, intoBuffer};
      if (scratchPadding) vectors[count++] = {scratch, g.rowSize - g.pixelBytes};
      bytes += g.rowSize;
      ++k;
    }
    if (ReadVectorsAt(fd, vectors, count, at, error) != 0) return -1;
    at += bytes;
    for (size_t j = first; j < k; ++j) {
      LoadRowPixels(buffer + BufferRow(info, g.rows, j) * stride, info->format, pixels);
    }
  }
  return 0;
}

bool WriteAt(int fd, const uint8_t* bytes, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t put = pwrite(fd, bytes, size, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return true;
}

// One entry per row, as many rows a call as fit kVectorBatchBytes.
bool WriteImageRowsAt(int fd, uint64_t at, const uint8_t* head, size_t headBytes,
                      const uint8_t* buffer, const BmpInfo* info, const Geometry& g) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  iovec vectors[kMaxVectors];
  size_t count = 0;
  size_t bytes = headBytes;
  vectors[count++] = {const_cast<uint8_t*>(head), headBytes};
  for (size_t k = 0; k < g.rows;) {
    while (k < g.rows && count < kMaxVectors &&
           (count == 0 || FitsBatch(bytes, g.rowSize))) {
      const uint8_t* row = buffer + BufferRow(info, g.rows, k) * stride;
      vectors[count++] = {const_cast<uint8_t*>(row), g.rowSize};
      bytes += g.rowSize;
      ++k;
    }
    if (!WriteVectorsAt(fd, vectors, count, at)) return false;
    at += bytes;
    count = 0;
    bytes = 0;
  }
  return true;
}

// Rows whose bytes go as they are make one entry for all of them; rows
// whose padding is zeroed make two entries a row, the second from a zero
// row that all share (padding is at most 3 bytes).
bool WriteFileRowsAt(int fd, uint64_t at, const uint8_t* pending, size_t pendingBytes,
                     const uint8_t* rows, size_t count, const Geometry& g, bool zeroPadding) {
  static const uint8_t kZeros[3] = {0, 0, 0};
  iovec vectors[kMaxVectors];
  size_t used = 0;
  size_t bytes = 0;
  if (pendingBytes > 0) {
    vectors[used++] = {const_cast<uint8_t*>(pending), pendingBytes};
    bytes += pendingBytes;
  }
  if (!zeroPadding) {
    vectors[used++] = {const_cast<uint8_t*>(rows), count * g.rowSize};
    return WriteVectorsAt(fd, vectors, used, at);
  }
  size_t padding = g.rowSize - g.pixelBytes;
  for (size_t k = 0; k < count;) {
    while (k < count && used + 2 <= kMaxVectors && (used == 0 || FitsBatch(bytes, g.rowSize))) {
      vectors[used++] = {const_cast<uint8_t*>(rows + k * g.rowSize), g.pixelBytes};
      vectors[used++] = {const_cast<uint8_t*>(kZeros), padding};
      bytes += g.rowSize;
      ++k;
    }
    if (!WriteVectorsAt(fd, vectors, used, at)) return false;
    at += bytes;
    used = 0;
    bytes = 0;
  }
  return true;
}

bool AppendsOnly(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags < 0 || (flags & O_APPEND) != 0;
}

}  // namespace bmp_detail
