// SPDX-License-Identifier: MIT
// bmp_benchmark - the row kernels of the codec and the tool, and whole
// images loaded and saved through a file, in bytes per second beside memcpy
// of the same row. Arguments: bits per pixel, then the width in pixels.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_internal.h"
#include "header.h"
#include "negate.h"

namespace {

BmpInfo Record(int64_t bits, int64_t width, int32_t height = 1) {
  BmpInfo info{};
  info.format = bits == 1    ? BmpFormat1Bit
                : bits == 8  ? BmpFormat8Bit
                : bits == 24 ? BmpFormat24Bit
                             : BmpFormat32Bit;
  info.width = static_cast<int32_t>(width);
  info.height = height;
  info.bytesPerLine = GetBytesPerLine(&info);
  return info;
}

std::vector<uint8_t> Noise(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 12345;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

void SetRowBytes(benchmark::State& state, const BmpInfo& info) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          info.bytesPerLine);
}

// The yardstick: copying a row of the same size.
void BM_MemcpyRow(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1));
  std::vector<uint8_t> src = Noise(static_cast<size_t>(info.bytesPerLine));
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  SetRowBytes(state, info);
}

// The plain byte loops that the word-wide kernels replace, as yardsticks:
// each kernel has to beat its loop here to earn its place.
void SwapRedBlue32Bytes(uint8_t* dst, const uint8_t* src, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t first = src[4 * i];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 3] = src[4 * i + 3];
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 2] = first;
  }
}

void SwapRedBlueBytes(uint8_t* dst, const uint8_t* src, int32_t format,
                      size_t pixels) {
  if (format == BmpFormat24Bit) bmp_detail::SwapRedBlue24Bytes(dst, src, pixels);
  if (format == BmpFormat32Bit) SwapRedBlue32Bytes(dst, src, pixels);
}

// The portable word kernels, which the byte shuffles replace where the
// processor has them: the shuffles have to beat these to earn their place.
void SwapRedBlueWords(uint8_t* dst, const uint8_t* src, int32_t format, size_t pixels) {
  if (format == BmpFormat24Bit) bmp_detail::SwapRedBlue24Words(dst, src, pixels);
  if (format == BmpFormat32Bit) bmp_detail::SwapRedBlue32Words(dst, src, pixels);
}

// The loader's kernel in the shape of the writer's: it works in place.
void LoadRowPixels(uint8_t* dst, const uint8_t* /*src*/, int32_t format,
                   size_t pixels) {
  bmp_detail::LoadRowPixels(dst, format, pixels);
}

using RowSwap = void (*)(uint8_t* dst, const uint8_t* src, int32_t format,
                         size_t pixels);

// Times a red/blue exchange over one row: in place, as the loader does to a
// row it has read, or a reordered copy into the write block, as the writer
// does.
void TimeRowSwap(benchmark::State& state, RowSwap swap, bool inPlace) {
  BmpInfo info = Record(state.range(0), state.range(1));
  std::vector<uint8_t> src = Noise(static_cast<size_t>(info.bytesPerLine));
  std::vector<uint8_t> dst(inPlace ? 0 : src.size());
  uint8_t* out = inPlace ? src.data() : dst.data();
  size_t pixels = static_cast<size_t>(info.width);
  for (auto _ : state) {
    swap(out, src.data(), info.format, pixels);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  SetRowBytes(state, info);
}

void BM_LoadRow(benchmark::State& state) { TimeRowSwap(state, LoadRowPixels, true); }
void BM_SaveRow(benchmark::State& state) {
  TimeRowSwap(state, bmp_detail::SaveRowPixels, false);
}
void BM_LoadRowWords(benchmark::State& state) { TimeRowSwap(state, SwapRedBlueWords, true); }
void BM_SaveRowWords(benchmark::State& state) { TimeRowSwap(state, SwapRedBlueWords, false); }
void BM_LoadRowBytes(benchmark::State& state) { TimeRowSwap(state, SwapRedBlueBytes, true); }
void BM_SaveRowBytes(benchmark::State& state) { TimeRowSwap(state, SwapRedBlueBytes, false); }

// Every pixel byte complemented one at a time, the fourth byte of a 32-bit
// pixel skipped.
void NegateRowBytes(uint8_t* row, const BmpInfo& info) {
  size_t bytes = static_cast<size_t>(GetPixelBytesPerLine(&info));
  if (info.format != BmpFormat32Bit) {
    for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    return;
  }
  for (size_t i = 0; i < bytes; i += 4) {
    row[i] = static_cast<uint8_t>(~row[i]);
    row[i + 1] = static_cast<uint8_t>(~row[i + 1]);
    row[i + 2] = static_cast<uint8_t>(~row[i + 2]);
  }
}

void BM_NegateRowBytes(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1));
  std::vector<uint8_t> row = Noise(static_cast<size_t>(info.bytesPerLine));
  for (auto _ : state) {
    NegateRowBytes(row.data(), info);
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  SetRowBytes(state, info);
}

void BM_NegateRow(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1));
  std::vector<uint8_t> row = Noise(static_cast<size_t>(info.bytesPerLine));
  for (auto _ : state) {
    NegateRow(row.data(), &info);
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  SetRowBytes(state, info);
}

// An 8-bit palette row through a map that is not the complement: the vector
// lookup (MapBytes) against the table a byte at a time, over a 256 KiB
// block, the size a streamed block has.
IndexMap ShuffledMap() {
  IndexMap map{};
  std::vector<uint8_t> bytes = Noise(256);
  for (size_t v = 0; v < 256; ++v) map.to[v] = bytes[v];
  return map;
}

void BM_MapBytes(benchmark::State& state) {
  const IndexMap map = ShuffledMap();
  std::vector<uint8_t> block = Noise(size_t{256} << 10);
  for (auto _ : state) {
    MapBytes(block.data(), block.size(), map);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void BM_MapBytesScalar(benchmark::State& state) {
  const IndexMap map = ShuffledMap();
  std::vector<uint8_t> block = Noise(size_t{256} << 10);
  for (auto _ : state) {
    for (uint8_t& b : block) b = map.to[b];
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// Whole images through a file, in BENCH_DIR (default /dev/shm) so that the
// figures measure the codec and the page cache rather than a disk.
constexpr int32_t kImageRows = 500;

std::string ImagePath(const char* name, const BmpInfo& info) {
  const char* dir = std::getenv("BENCH_DIR");
  return std::string(dir ? dir : "/dev/shm") + "/bmp_benchmark_" + name + "_" +
         std::to_string(info.format) + "_" + std::to_string(info.width) + ".bmp";
}

void SetImageBytes(benchmark::State& state, const BmpInfo& info) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          info.bytesPerLine * kImageRows);
}

void BM_SaveImage(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels =
      Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("save", info);
  for (auto _ : state) {
    if (BmpSaveImage(pixels.data(), &info, path.c_str()) != 0) {
      state.SkipWithError("BmpSaveImage failed");
      break;
    }
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

void BM_LoadImage(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels =
      Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("load", info);
  if (BmpSaveImage(pixels.data(), &info, path.c_str()) != 0) {
    state.SkipWithError("BmpSaveImage failed");
    return;
  }
  for (auto _ : state) {
    if (BmpLoadImage(pixels.data(), &info, path.c_str()) != 0) {
      state.SkipWithError("BmpLoadImage failed");
      break;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

// The reader's and the writer's block forms on a regular file, in blocks
// of about 512 KiB of rows, against read(2) and write(2) of the same bytes
// in blocks of that size, which is the floor they must meet.
size_t WrittenBytesBeforeRows(const BmpInfo& info) {
  return bmp_detail::kBothHeadersSize +
         size_t{GetColorTableEntries(&info)} * bmp_detail::kColorEntrySize;
}

size_t BlockRows(const BmpInfo& info) {
  size_t rows = (size_t{512} << 10) / static_cast<size_t>(info.bytesPerLine);
  return rows == 0 ? 1 : rows;
}

void BM_ReaderRows(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels = Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("reader", info);
  if (BmpSaveImage(pixels.data(), &info, path.c_str()) != 0) {
    state.SkipWithError("BmpSaveImage failed");
    return;
  }
  size_t step = BlockRows(info);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    BmpReader* reader = BmpReaderOpenStream(file, nullptr, nullptr);
    BmpInfo got{};
    bool ok = file && BmpReaderGetInfo(reader, &got, nullptr) == 0;
    for (size_t k = 0; ok && k < kImageRows; k += step) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, kImageRows - k));
      ok = BmpReaderReadRows(reader, pixels.data(), n, nullptr) == 0;
    }
    BmpReaderClose(reader);
    if (file) std::fclose(file);
    if (!ok) {
      state.SkipWithError("BmpReaderReadRows failed");
      break;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

void BM_WriterRows(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels = Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("writer", info);
  size_t step = BlockRows(info);
  size_t rowSize = static_cast<size_t>(info.bytesPerLine);
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    BmpWriter* writer = file ? BmpWriterOpenStream(file, &info, nullptr) : nullptr;
    bool ok = writer != nullptr;
    for (size_t k = 0; ok && k < kImageRows; k += step) {
      uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, kImageRows - k));
      ok = BmpWriterWriteRows(writer, pixels.data() + k * rowSize, n, nullptr) == 0;
    }
    ok = BmpWriterClose(writer, nullptr) == 0 && ok;
    if (file) ok = std::fclose(file) == 0 && ok;
    if (!ok) {
      state.SkipWithError("the block writer failed");
      break;
    }
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

void BM_PlainRead(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels = Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("plain_read", info);
  if (BmpSaveImage(pixels.data(), &info, path.c_str()) != 0) {
    state.SkipWithError("BmpSaveImage failed");
    return;
  }
  size_t block = BlockRows(info) * static_cast<size_t>(info.bytesPerLine);
  // The rows alone, as the reader gives them, each block into the same
  // buffer as BM_ReaderRows reads into.
  std::vector<uint8_t> rows(pixels.size());
  size_t area = rows.size();
  off_t offBits = static_cast<off_t>(WrittenBytesBeforeRows(info));
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || lseek(fd, offBits, SEEK_SET) != offBits) {
      state.SkipWithError("cannot open the image");
      break;
    }
    for (size_t done = 0; done < area;) {
      ssize_t got = read(fd, rows.data(), std::min(block, area - done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    close(fd);
    benchmark::DoNotOptimize(rows.data());
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

void BM_PlainWrite(benchmark::State& state) {
  BmpInfo info = Record(state.range(0), state.range(1), kImageRows);
  std::vector<uint8_t> pixels = Noise(static_cast<size_t>(info.bytesPerLine) * kImageRows);
  std::string path = ImagePath("plain_write", info);
  size_t block = BlockRows(info) * static_cast<size_t>(info.bytesPerLine);
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t done = 0; fd >= 0 && done < pixels.size();) {
      ssize_t put = write(fd, pixels.data() + done, std::min(block, pixels.size() - done));
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    if (fd >= 0) close(fd);
  }
  std::remove(path.c_str());
  SetImageBytes(state, info);
}

// The widths of the bench images: 10000 pixels, and 10001 whose 24-bit rows
// carry padding and an odd pixel count.
void Depths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "width"});
  for (int64_t bits : {1, 8, 24, 32}) b->Args({bits, 10000});
  b->Args({24, 10001});
}

// Only 24- and 32-bit rows have a load or save kernel; 1- and 8-bit rows
// go from the file to the buffer and back as they are, a copy at most,
// which is what BM_MemcpyRow measures.
void ColourDepths(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "width"});
  b->Args({24, 10000});
  b->Args({24, 10001});
  b->Args({32, 10000});
}

BENCHMARK(BM_MemcpyRow)->Apply(Depths);
BENCHMARK(BM_LoadRow)->Apply(ColourDepths);
BENCHMARK(BM_SaveRow)->Apply(ColourDepths);
BENCHMARK(BM_LoadRowWords)->Apply(ColourDepths);
BENCHMARK(BM_SaveRowWords)->Apply(ColourDepths);
BENCHMARK(BM_LoadRowBytes)->Apply(ColourDepths);
BENCHMARK(BM_SaveRowBytes)->Apply(ColourDepths);
BENCHMARK(BM_NegateRow)->Apply(Depths);
BENCHMARK(BM_NegateRowBytes)->Apply(Depths);
BENCHMARK(BM_MapBytes);
BENCHMARK(BM_MapBytesScalar);
BENCHMARK(BM_LoadImage)->Apply(Depths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveImage)->Apply(Depths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderRows)->Apply(Depths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Apply(Depths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriterRows)->Apply(Depths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Apply(Depths)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
