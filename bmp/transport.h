// SPDX-License-Identifier: MIT
// transport.h - what the codec asks of the platform about an open stream:
// its length, its position, seeks, and, where the platform has them, the
// calls that move bytes through the stream's descriptor at an offset of
// their own, in vectored calls, so that no stream buffer copies the rows.
// One unit per platform defines these (transport_posix.cpp,
// transport_windows.cpp), chosen by CMake; the rules of the format are not
// here. Private to the codec.
#ifndef PIXNEG_BMP_TRANSPORT_H_
#define PIXNEG_BMP_TRANSPORT_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "transport.h is private to the codec: link the bmp_internal target"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "bmp_internal.h"

#if !defined(_WIN32)
#include <sys/uio.h>
// POSIX has pread/pwrite and their vectored forms; Windows has none.
#define PIXNEG_BMP_POSITIONED_CALLS 1
#endif

namespace bmp_detail {

// The writer's block, the loader's stream buffer for short rows and the
// bytes of one vectored call: large enough that the system calls cost
// little, small enough to stay in cache.
constexpr size_t kBlockBytes = size_t{1} << 18;

// The length of the file behind a stream, where it has one: a regular
// file's size, or the end of a stream without a descriptor (a memory
// stream), found by a seek that moves the stream. False for a pipe, a
// socket or a device, whose end only reading finds.
bool StreamLength(std::FILE* file, bool maySeek, uint64_t* length);

// The stream's position, false where it has none (a pipe); and a seek to
// an offset from the start. Both reach past 2 GiB, where a long is 32 bits
// wide too.
bool StreamPosition(std::FILE* file, uint64_t* position);
bool SeekTo(std::FILE* file, uint64_t offset);

// The descriptor that positioned calls may use for the stream, -1 where
// the platform has no such calls or the stream has no descriptor and
// position (a memory stream, a pipe).
int PositionedDescriptor(std::FILE* file);

#if PIXNEG_BMP_POSITIONED_CALLS
// Reads up to `size` bytes at `at`: the bytes read, fewer only at the
// file's end, or -1 with errno.
int64_t ReadAt(int fd, uint8_t* bytes, size_t size, uint64_t at);

// The rows of a checked record from `at` on, straight into the buffer, top
// row first and reordered, in vectored calls of one entry per row; a
// 24-bit row's padding goes to scratch, so that the caller's padding bytes
// are never written.
int32_t ReadImageRowsAt(int fd, uint64_t at, uint8_t* buffer, const BmpInfo* info,
                        const Geometry& g, BmpError* error);

// Writes all of `size` bytes at `at`, or false with errno.
bool WriteAt(int fd, const uint8_t* bytes, size_t size, uint64_t at);

// `headBytes` of `head`, then the rows of a palette image straight from
// the buffer as it holds them, padding included, from `at` on.
bool WriteImageRowsAt(int fd, uint64_t at, const uint8_t* head, size_t headBytes,
                      const uint8_t* buffer, const BmpInfo* info, const Geometry& g);

// `pendingBytes` of `pending`, then `count` rows of the file's row size as
// the caller holds them, contiguous, from `at` on; with `zeroPadding` each
// row's bytes past its pixels are written as zeros instead.
bool WriteFileRowsAt(int fd, uint64_t at, const uint8_t* pending, size_t pendingBytes,
                     const uint8_t* rows, size_t count, const Geometry& g, bool zeroPadding);

// Whether the descriptor is in append mode, whose writes go to the end
// wherever the offset is.
bool AppendsOnly(int fd);
#endif

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_TRANSPORT_H_
