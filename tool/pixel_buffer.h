// pixel_buffer.h - the tool's one image buffer.
#ifndef PIXNEG_TOOL_PIXEL_BUFFER_H_
#define PIXNEG_TOOL_PIXEL_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Frees a buffer from either allocator of AllocatePixels.
struct PixelBufferDeleter {
  bool fromMalloc;
  void operator()(uint8_t* p) const {
    if (fromMalloc) {
      std::free(p);
    } else {
      delete[] p;
    }
  }
};
using PixelBuffer = std::unique_ptr<uint8_t[], PixelBufferDeleter>;

// A buffer of `size` bytes, or a null holder when there is no memory for it.
// Filling a large buffer takes a page fault and a page clear for every 4 KiB;
// on Linux, with `hugePages`, a buffer of 2 MiB or more is aligned to 2 MiB
// and advised for transparent huge pages, which takes one fault per 2 MiB
// where the system allows it (the advice may be ignored). Otherwise, and
// on other systems, it is a plain new[].
inline PixelBuffer AllocatePixels(size_t size, bool hugePages) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kHugePage = size_t{1} << 21;
  if (hugePages && size >= kHugePage) {
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0) {
      return PixelBuffer(nullptr, PixelBufferDeleter{true});
    }
    madvise(p, size, MADV_HUGEPAGE);
    return PixelBuffer(static_cast<uint8_t*>(p), PixelBufferDeleter{true});
  }
#else
  static_cast<void>(hugePages);
#endif
  return PixelBuffer(new (std::nothrow) uint8_t[size], PixelBufferDeleter{false});
}

#endif  // PIXNEG_TOOL_PIXEL_BUFFER_H_
