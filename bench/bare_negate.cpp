// SPDX-License-Identifier: MIT
// bare_negate - the floor of the one-buffer design, for bench/run: reads the
// whole file into one buffer, XORs every byte after bfOffBits (padding and
// the fourth byte of a 32-bit pixel too, which costs the same), and writes
// the buffer back, both in 1 MiB calls. It checks nothing a codec checks;
// only the benchmark's own images are given to it.
//
//   bare_negate SRC DST
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

namespace {

constexpr size_t kOffBitsAt = 10;  // bfOffBits, little-endian, in the file header
// One write of a whole 180 MiB image took twice as long as 1 MiB writes on
// ext4 after an idle gap; 1 MiB calls cost nothing measurable elsewhere.
constexpr size_t kPiece = size_t{1} << 20;

size_t Piece(size_t size, size_t at) { return size - at < kPiece ? size - at : kPiece; }

int Fail(const char* path, const char* what) {
  std::fprintf(stderr, "bare_negate: %s: %s\n", path, what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_negate SRC DST\n");
    return 2;
  }
  struct stat st {};
  if (stat(argv[1], &st) != 0 || st.st_size < 14) return Fail(argv[1], "cannot stat");
  size_t size = static_cast<size_t>(st.st_size);
  // A plain new[]: the kernel faults and clears each 4 KiB page as fread
  // first touches it.
  std::unique_ptr<uint8_t[]> file(new (std::nothrow) uint8_t[size]);
  if (!file) return Fail(argv[1], "out of memory");

  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) return Fail(argv[1], "cannot open");
  bool ok = true;
  for (size_t at = 0; at < size && ok; at += kPiece) {
    ok = std::fread(file.get() + at, 1, Piece(size, at), in) == Piece(size, at);
  }
  std::fclose(in);
  if (!ok) return Fail(argv[1], "short read");

  size_t offBits = file[kOffBitsAt] | size_t{file[kOffBitsAt + 1]} << 8 |
                   size_t{file[kOffBitsAt + 2]} << 16 | size_t{file[kOffBitsAt + 3]} << 24;
  if (offBits > size) return Fail(argv[1], "bfOffBits past the end");
  uint8_t* p = file.get() + offBits;
  size_t n = size - offBits;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w = ~w;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);

  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) return Fail(argv[2], "cannot open");
  for (size_t at = 0; at < size && ok; at += kPiece) {
    ok = std::fwrite(file.get() + at, 1, Piece(size, at), out) == Piece(size, at);
  }
  if (std::fclose(out) != 0) ok = false;
  return ok ? 0 : Fail(argv[2], "write failed");
}
