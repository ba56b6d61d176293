// SPDX-License-Identifier: MIT
// pixel_buffer.h - the tool's one image buffer.
#ifndef PIXNEG_TOOL_PIXEL_BUFFER_H_
#define PIXNEG_TOOL_PIXEL_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

// Frees a buffer from either allocator of AllocatePixels: `mapped` is the
// length of a mapping, or 0 for new[].
struct PixelBufferDeleter {
  size_t mapped;
  void operator()(uint8_t* p) const {
#if defined(MAP_POPULATE)
    if (mapped != 0) {
      munmap(p, mapped);
      return;
    }
#endif
    delete[] p;
  }
};
using PixelBuffer = std::unique_ptr<uint8_t[], PixelBufferDeleter>;

// A buffer of `size` bytes, or a null holder when there is no memory for it.
// The reads that fill a fresh buffer would take a page fault for every
// 4 KiB they first touch. Where mmap has MAP_POPULATE (Linux), with
// `prefault`, a buffer of kPrefaultMin or more is mapped so, which faults
// all its pages in one call, before the reads. It stays on 4 KiB pages: on a virtual
// machine that hands freed memory back to its host, a fresh 2 MiB huge page
// must come back from the host and be cleared at once, which made single
// runs slower and their times spread, although it helped runs back to back
// (docs/performance.md, "The image buffer", has the measurements). Otherwise,
// and on other systems, the buffer is a plain new[].
inline PixelBuffer AllocatePixels(size_t size, bool prefault) {
#if defined(MAP_POPULATE)
  // Below this a buffer is a few pages, and new[] takes no system call.
  constexpr size_t kPrefaultMin = size_t{1} << 20;
  if (prefault && size >= kPrefaultMin) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) return PixelBuffer(nullptr, PixelBufferDeleter{0});
    return PixelBuffer(static_cast<uint8_t*>(p), PixelBufferDeleter{size});
  }
#else
  static_cast<void>(prefault);
#endif
  return PixelBuffer(new (std::nothrow) uint8_t[size], PixelBufferDeleter{0});
}

#endif  // PIXNEG_TOOL_PIXEL_BUFFER_H_
