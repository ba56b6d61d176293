// SPDX-License-Identifier: MIT
// descriptor.h - one open file descriptor and its one owner. A descriptor
// passed from step to step is moved, never copied, and closed by whoever
// holds it last: on every path, with the error number of the failure that
// closed it kept for the caller.
#ifndef PIXNEG_TOOL_DESCRIPTOR_H_
#define PIXNEG_TOOL_DESCRIPTOR_H_

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : descriptor_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Descriptor() { Reset(); }

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  // Hands the descriptor to a new owner (a stream) that closes it.
  int Release() {
    int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  // Closes the descriptor held, if any, and holds `descriptor`. errno is
  // kept: a close on a failure's path must not change what is reported.
  void Reset(int descriptor = -1) {
    if (descriptor_ >= 0) {
      int kept = errno;
#ifdef _WIN32
      _close(descriptor_);
#else
      close(descriptor_);
#endif
      errno = kept;
    }
    descriptor_ = descriptor;
  }

 private:
  int descriptor_ = -1;
};

#endif  // PIXNEG_TOOL_DESCRIPTOR_H_
