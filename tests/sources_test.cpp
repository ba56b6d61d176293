// SPDX-License-Identifier: MIT
// The one-pass reader and the block writer, and the codec's other sources
// and sinks: memory, the caller's functions, pipes. Whatever carries the
// bytes, a file must give the same outcome, reason and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes SavedBytes(const Bytes& pixels, const BmpInfo& info, const TempDir& dir) {
  std::string path = dir.Path("saved.bmp");
  EXPECT_EQ(BmpSaveImage(pixels.data(), &info, path.c_str()), 0);
  return ReadFile(path);
}

BmpInfo InfoOf(const std::string& path) {
  BmpInfo info{};
  EXPECT_EQ(BmpGetInfo(&info, path.c_str()), 0);
  return info;
}

// What a form made of a file: how far it got (0 the record, 1 the table,
// 2 the pixels, 3 all), the reason it stopped, and what it gave.
struct Outcome {
  int step = 0;
  BmpErrorCode code = BmpErrorCode::kOk;
  int64_t value = 0;
  int32_t sysErrno = 0;
  BmpInfo info{};
  Bytes table;
  Bytes pixels;
};

std::string Describe(const Outcome& o) {
  return "step " + std::to_string(o.step) + ", " + BmpErrorName(o.code) + " " +
         std::to_string(o.value);
}

// The three steps a caller takes, whichever form carries them.
struct Steps {
  std::function<int32_t(BmpInfo*, BmpError*)> info;
  std::function<int32_t(BmpColor*, uint32_t, uint32_t*, BmpError*)> table;
  std::function<int32_t(uint8_t*, const BmpInfo*, BmpError*)> load;
};

Outcome RunSteps(const Steps& steps) {
  Outcome o;
  BmpError error{};
  auto stop = [&](int step) {
    o.step = step;
    o.code = error.code;
    o.value = error.value;
    o.sysErrno = error.sysErrno;
    return o;
  };
  if (steps.info(&o.info, &error) != 0) return stop(0);
  BmpColor colors[300];
  uint32_t count = 0;
  if (steps.table(colors, 300, &count, &error) != 0) return stop(1);
  o.table.assign(reinterpret_cast<uint8_t*>(colors), reinterpret_cast<uint8_t*>(colors + count));
  o.pixels.assign(GetImageSize(&o.info), 0xA5);
  if (steps.load(o.pixels.data(), &o.info, &error) != 0) return stop(2);
  return stop(3);
}

// The caller's functions over bytes in memory, giving at most `chunk`
// bytes a read, with or without a skip; reads fail with EIO from
// `failAt` on.
struct Feed {
  const Bytes* bytes;
  size_t chunk;
  size_t failAt;
  size_t at;

  static ptrdiff_t Read(void* user, uint8_t* out, size_t size) {
    Feed* f = static_cast<Feed*>(user);
    if (f->at >= f->failAt) {
      errno = EIO;
      return -1;
    }
    size_t left = f->at < f->bytes->size() ? f->bytes->size() - f->at : 0;
    size_t n = std::min({size, left, f->chunk, f->failAt - f->at});
    if (n > 0) std::memcpy(out, f->bytes->data() + f->at, n);
    f->at += n;
    return static_cast<ptrdiff_t>(n);
  }

  static int32_t Skip(void* user, uint64_t count) {
    static_cast<Feed*>(user)->at += static_cast<size_t>(count);
    return 0;
  }
};

BmpCallbacks CallbacksOn(Feed* feed, bool skip) {
  return BmpCallbacks{Feed::Read, skip ? Feed::Skip : nullptr, feed};
}

// Each stateless call reads the file afresh.
Steps CallbackSteps(const Bytes& file, size_t chunk, bool skip, size_t failAt = SIZE_MAX) {
  auto feed = std::make_shared<Feed>();
  auto fresh = [feed, &file, chunk, skip, failAt] {
    *feed = Feed{&file, chunk, failAt, 0};
    return CallbacksOn(feed.get(), skip);
  };
  return Steps{
      [fresh](BmpInfo* info, BmpError* e) {
        BmpCallbacks c = fresh();
        return BmpGetInfoFromCallbacks(info, &c, e);
      },
      [fresh](BmpColor* t, uint32_t cap, uint32_t* n, BmpError* e) {
        BmpCallbacks c = fresh();
        return BmpGetColorTableFromCallbacks(t, cap, n, &c, e);
      },
      [fresh](uint8_t* b, const BmpInfo* i, BmpError* e) {
        BmpCallbacks c = fresh();
        return BmpLoadImageFromCallbacks(b, i, &c, e);
      }};
}

Steps ReaderSteps(BmpReader* reader) {
  return Steps{[reader](BmpInfo* info, BmpError* e) { return BmpReaderGetInfo(reader, info, e); },
               [reader](BmpColor* t, uint32_t cap, uint32_t* n, BmpError* e) {
                 return BmpReaderGetColorTable(reader, t, cap, n, e);
               },
               [reader](uint8_t* b, const BmpInfo* i, BmpError* e) {
                 return BmpReaderLoadImage(reader, b, i, e);
               }};
}

Outcome RunReader(BmpReader* reader) {
  Outcome o = RunSteps(ReaderSteps(reader));
  BmpReaderClose(reader);
  return o;
}

// The files every form must agree on: each depth, both row orders,
// awkward widths, trailing bytes, and refusals from the signature to the
// last pixel byte.
struct FileCase {
  std::string name;
  Bytes bytes;
};

std::vector<FileCase> Files() {
  std::vector<FileCase> files;
  auto add = [&](const std::string& name, const BmpFields& f) {
    files.push_back({name, BuildBmp(f)});
  };
  for (int bits : {1, 8, 24, 32}) {
    for (int32_t width : {1, 3, 9, 33}) {
      for (int32_t height : {5, -5}) {
        add(std::to_string(bits) + " bits " + std::to_string(width) + "x" +
                std::to_string(height),
            ValidBmp(bits, width, height));
      }
    }
  }
  BmpFields f = ValidBmp(8, 7, 3);
  f.colorTable.resize(16 * 4);
  add("8 bits, 16 colours", f);
  f = ValidBmp(24, 5, 2);
  f.colorTable.assign(300 * 4, 9);
  add("24 bits with a 300-entry table", f);
  Bytes trailing = BuildBmp(ValidBmp(24, 3, 3));
  trailing.insert(trailing.end(), 10, 0x55);
  files.push_back({"bytes after the pixels", trailing});

  auto refuse = [&](const std::string& name, const std::function<void(BmpFields*)>& change) {
    BmpFields g = ValidBmp(24, 3, 2);
    change(&g);
    add(name, g);
  };
  refuse("signature", [](BmpFields* g) { g->type = "XY"; });
  refuse("header size 124", [](BmpFields* g) { g->dibSize = 124; });
  refuse("RLE8", [](BmpFields* g) { g->compression = 1; });
  refuse("16 bits", [](BmpFields* g) { g->bitCount = 16; });
  refuse("width 0", [](BmpFields* g) { g->width = 0; });
  refuse("height 0", [](BmpFields* g) { g->height = 0; });
  refuse("two planes", [](BmpFields* g) { g->planes = 2; });
  refuse("colours used", [](BmpFields* g) { g->colorsUsed = 3; });
  refuse("bfOffBits 40", [](BmpFields* g) { g->offBits = 40; });
  refuse("too large", [](BmpFields* g) { g->width = 0x7FFFFFF; g->height = 64; });
  Bytes whole = BuildBmp(ValidBmp(8, 4, 4));
  for (size_t cut : {size_t{0}, size_t{1}, size_t{30}, size_t{54}, size_t{600},
                     whole.size() - 1}) {
    files.push_back({"cut to " + std::to_string(cut), Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut))});
  }
  return files;
}

#if defined(__unix__)
// A reader on a socket, fed by a thread in pieces of 7 bytes: a stream
// without a position or a length.
Outcome RunOverSocket(const Bytes& file) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return Outcome{};
  }
  std::thread feeder([&] {
    for (size_t done = 0; done < file.size();) {
      ssize_t put = send(fds[1], file.data() + done, std::min<size_t>(7, file.size() - done),
                         MSG_NOSIGNAL);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    shutdown(fds[1], SHUT_WR);
  });
  std::FILE* in = fdopen(fds[0], "rb");
  Outcome o = RunReader(BmpReaderOpenStream(in, nullptr, nullptr));
  std::fclose(in);
  feeder.join();
  close(fds[1]);
  return o;
}
#endif

// The same outcome, reason and bytes through every form. Forms that know
// the length refuse a short file at the step the path form does; a reader
// on the caller's functions or a socket learns it only at the rows.
TEST(Sources, EveryFormGivesThePathFormsOutcome) {
  TempDir dir;
  for (const FileCase& c : Files()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Path("file.bmp");
    WriteFile(path, c.bytes);
    const char* p = path.c_str();
    Outcome want = RunSteps(Steps{
        [p](BmpInfo* info, BmpError* e) { return BmpGetInfo(info, p, e); },
        [p](BmpColor* t, uint32_t cap, uint32_t* n, BmpError* e) {
          return BmpGetColorTable(t, cap, n, p, e);
        },
        [p](uint8_t* b, const BmpInfo* i, BmpError* e) { return BmpLoadImage(b, i, p, e); }});

    std::FILE* stream = std::fopen(p, "rb");
    ASSERT_NE(stream, nullptr);
    const Bytes& bytes = c.bytes;
    // Memory forms get a copy of exactly the file's size, so that a read
    // past its end shows under the sanitizers.
    Bytes copy = bytes;
    const uint8_t* data = copy.empty() ? reinterpret_cast<const uint8_t*>("") : copy.data();
    struct Form {
      std::string name;
      std::function<Outcome()> run;
      bool knowsLength;
    };
    std::vector<Form> forms = {
        {"stream",
         [&] {
           return RunSteps(Steps{
               [&](BmpInfo* info, BmpError* e) { return BmpGetInfoFromStream(info, stream, e); },
               [&](BmpColor* t, uint32_t cap, uint32_t* n, BmpError* e) {
                 return BmpGetColorTableFromStream(t, cap, n, stream, e);
               },
               [&](uint8_t* b, const BmpInfo* i, BmpError* e) {
                 return BmpLoadImageFromStream(b, i, stream, e);
               }});
         },
         true},
        {"memory",
         [&] {
           size_t size = copy.size();
           return RunSteps(Steps{
               [&](BmpInfo* info, BmpError* e) {
                 return BmpGetInfoFromMemory(info, data, size, e);
               },
               [&](BmpColor* t, uint32_t cap, uint32_t* n, BmpError* e) {
                 return BmpGetColorTableFromMemory(t, cap, n, data, size, e);
               },
               [&](uint8_t* b, const BmpInfo* i, BmpError* e) {
                 return BmpLoadImageFromMemory(b, i, data, size, e);
               }});
         },
         true},
        {"callbacks", [&] { return RunSteps(CallbackSteps(bytes, SIZE_MAX, false)); }, true},
        {"callbacks with skip", [&] { return RunSteps(CallbackSteps(bytes, SIZE_MAX, true)); }, true},
        {"callbacks, a byte a read", [&] { return RunSteps(CallbackSteps(bytes, 1, false)); }, true},
        {"reader on memory",
         [&] { return RunReader(BmpReaderOpenMemory(data, copy.size(), nullptr, nullptr)); },
         true},
        {"reader on a stream",
         [&] {
           std::rewind(stream);
           return RunReader(BmpReaderOpenStream(stream, nullptr, nullptr));
         },
         true},
        {"reader on callbacks, a byte a read",
         [&] {
           Feed feed{&bytes, 1, SIZE_MAX, 0};
           BmpCallbacks callbacks = CallbacksOn(&feed, false);
           return RunReader(BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr));
         },
         false},
        {"reader on callbacks with skip",
         [&] {
           Feed feed{&bytes, SIZE_MAX, SIZE_MAX, 0};
           BmpCallbacks callbacks = CallbacksOn(&feed, true);
           return RunReader(BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr));
         },
         false},
#if defined(__unix__)
        {"reader on a socket", [&] { return RunOverSocket(bytes); }, false},
#endif
    };
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name);
      Outcome have = form.run();
      EXPECT_EQ(have.code, want.code) << "have " << Describe(have) << ", want " << Describe(want);
      EXPECT_EQ(have.value, want.value);
      EXPECT_EQ(have.sysErrno, want.sysErrno);
      if (form.knowsLength || want.code == BmpErrorCode::kOk) {
        EXPECT_EQ(have.step, want.step) << "have " << Describe(have) << ", want " << Describe(want);
      }
      if (want.code != BmpErrorCode::kOk) continue;
      EXPECT_EQ(std::memcmp(&have.info, &want.info, sizeof have.info), 0);
      EXPECT_TRUE(have.table == want.table);
      EXPECT_TRUE(have.pixels == want.pixels);
    }
    std::fclose(stream);
  }
}

// A read that fails, anywhere in the file, is kRead with the function's
// errno, never a truncation or a success; a file cut at the same place
// is kTruncated.
TEST(Sources, AFailingReadIsKReadWithItsErrno) {
  Bytes file = BuildBmp(ValidBmp(8, 5, 3));
  for (size_t failAt : {size_t{0}, size_t{13}, size_t{53}, size_t{54}, size_t{700},
                        file.size() - 1}) {
    SCOPED_TRACE(failAt);
    Outcome stateless = RunSteps(CallbackSteps(file, 5, false, failAt));
    EXPECT_EQ(stateless.code, BmpErrorCode::kRead) << Describe(stateless);
    EXPECT_EQ(stateless.sysErrno, EIO);
    Feed feed{&file, 5, failAt, 0};
    BmpCallbacks callbacks = CallbacksOn(&feed, false);
    Outcome reader = RunReader(BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr));
    EXPECT_EQ(reader.code, BmpErrorCode::kRead) << Describe(reader);
    EXPECT_EQ(reader.sysErrno, EIO);
    Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(failAt));
    Outcome shorter = RunSteps(CallbackSteps(cut, 5, false));
    EXPECT_EQ(shorter.code, BmpErrorCode::kTruncated) << Describe(shorter);
  }
}

// Ceilings are judged right after the headers; a ceiling the image meets
// exactly passes.
TEST(Sources, LimitsAreJudgedAfterTheHeaders) {
  Bytes file = BuildBmp(ValidBmp(24, 10, -6));  // 60 pixels, 6 rows of 32 bytes
  struct Case {
    BmpLimits limits;
    BmpErrorCode want;
    int64_t value;
  };
  const Case cases[] = {{{60, 0}, BmpErrorCode::kOk, 0},
                        {{59, 0}, BmpErrorCode::kLimit, 60},
                        {{0, 192}, BmpErrorCode::kOk, 0},
                        {{0, 191}, BmpErrorCode::kLimit, 192},
                        {{1, 1}, BmpErrorCode::kLimit, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.maxPixels) + " " + std::to_string(c.limits.maxBytes));
    BmpReader* reader = BmpReaderOpenMemory(file.data(), file.size(), &c.limits, nullptr);
    BmpInfo info{};
    BmpError error{};
    BmpReaderGetInfo(reader, &info, &error);
    EXPECT_EQ(error.code, c.want);
    EXPECT_EQ(error.value, c.value);
    Bytes rows(192);
    EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 6, &error), c.want == BmpErrorCode::kOk ? 0 : -1);
    EXPECT_EQ(error.code, c.want);
    BmpReaderClose(reader);
  }
  // A header that claims 1.2 GB (within a 32-bit address space) over a
  // source of unknown length: a ceiling
  // refuses it before any row is asked for; without one the first missing
  // byte does.
  BmpFields huge = ValidBmp(24, 2, 2);
  huge.width = 20000;
  huge.height = 20000;
  Bytes claim = BuildBmp(huge);
  Feed feed{&claim, SIZE_MAX, SIZE_MAX, 0};
  BmpCallbacks callbacks = CallbacksOn(&feed, false);
  BmpLimits limits{0, uint64_t{1} << 28};
  BmpReader* reader = BmpReaderOpenCallbacks(&callbacks, &limits, nullptr);
  BmpInfo info{};
  BmpError error{};
  EXPECT_EQ(BmpReaderGetInfo(reader, &info, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kLimit);
  BmpReaderClose(reader);
  feed.at = 0;
  reader = BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr);
  ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0);
  Bytes row(static_cast<size_t>(info.bytesPerLine));
  EXPECT_EQ(BmpReaderReadRows(reader, row.data(), 1, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kTruncated);
  BmpReaderClose(reader);
}

// A failure is given again by every later call, to a caller that asked
// for no reason the first time too.
TEST(Sources, AReaderThatFailedStaysFailed) {
  Bytes file = BuildBmp(ValidBmp(24, 4, 3));
  file.resize(file.size() - 1);
  Feed feed{&file, SIZE_MAX, SIZE_MAX, 0};
  BmpCallbacks callbacks = CallbacksOn(&feed, false);
  BmpReader* reader = BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr);
  BmpInfo info{};
  ASSERT_EQ(BmpReaderGetInfo(reader, &info, nullptr), 0);
  Bytes rows(16 * 3);
  EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 3, nullptr), -1);
  BmpError error{};
  EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 1, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kTruncated);
  EXPECT_EQ(BmpReaderGetInfo(reader, &info, &error), 0);
  BmpReaderClose(reader);

  BmpFields bad = ValidBmp(24, 4, 3);
  bad.planes = 3;
  file = BuildBmp(bad);
  reader = BmpReaderOpenMemory(file.data(), file.size(), nullptr, nullptr);
  EXPECT_EQ(BmpReaderGetInfo(reader, &info, nullptr), -1);
  EXPECT_EQ(BmpReaderGetInfo(reader, &info, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kPlanes);
  EXPECT_EQ(error.value, 3);
  EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 1, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kPlanes);
  BmpReaderClose(reader);
}

// Calls out of the reader's order are kCallOrder and read nothing.
TEST(Sources, ReaderCallsOutOfOrder) {
  Bytes file = BuildBmp(ValidBmp(8, 4, 2));
  BmpReader* reader = BmpReaderOpenMemory(file.data(), file.size(), nullptr, nullptr);
  BmpError error{};
  Bytes rows(8);
  ASSERT_EQ(BmpReaderReadRows(reader, rows.data(), 1, &error), 0);
  BmpColor table[256];
  uint32_t count = 7;
  EXPECT_EQ(BmpReaderGetColorTable(reader, table, 256, &count, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
  EXPECT_EQ(count, 0u);
  BmpInfo info{};
  ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0);
  Bytes image(GetImageSize(&info));
  EXPECT_EQ(BmpReaderLoadImage(reader, image.data(), &info, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
  EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 2, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
  ASSERT_EQ(BmpReaderReadRows(reader, rows.data() + 4, 1, &error), 0);
  EXPECT_TRUE(std::equal(rows.begin(), rows.end(), file.end() - 8));
  BmpReaderClose(reader);
}

BmpInfo Record(int bits, int32_t width, int32_t height) {
  BmpInfo info{};
  info.format = bits == 1 ? BmpFormat1Bit : bits == 8 ? BmpFormat8Bit
              : bits == 24 ? BmpFormat24Bit : BmpFormat32Bit;
  info.width = width;
  info.height = height;
  info.bytesPerLine = GetBytesPerLine(&info);
  info.resolutionX = info.resolutionY = 72.0f;
  return info;
}

// A sink that takes `room` bytes and then fails with ENOSPC.
struct Drain {
  Bytes taken;
  size_t room;

  static int32_t Write(void* user, const uint8_t* bytes, size_t size) {
    Drain* d = static_cast<Drain*>(user);
    if (size > d->room - d->taken.size()) {
      errno = ENOSPC;
      return -1;
    }
    d->taken.insert(d->taken.end(), bytes, bytes + size);
    return 0;
  }
};

// Every writer writes BmpGetSavedSize bytes, those of BmpSaveImage; a sink
// that fails at any byte of the file fails the save with kWrite and its
// errno, in the stateless form and in the block writer.
TEST(Sinks, EveryWriterWritesTheSavedSizeAndReportsAFailingSink) {
  TempDir dir;
  for (BmpInfo info : {Record(1, 9, 2), Record(8, 3, -2), Record(24, 3, 2), Record(32, 2, -2)}) {
    SCOPED_TRACE(info.format);
    Bytes pixels = PatternBytes(GetImageSize(&info), 5);
    Bytes want = SavedBytes(pixels, info, dir);
    uint64_t size = 0;
    ASSERT_EQ(BmpGetSavedSize(&info, &size, nullptr), 0);
    EXPECT_EQ(size, want.size());
    Drain all{{}, SIZE_MAX};
    ASSERT_EQ(BmpSaveImageToCallbacks(pixels.data(), &info, Drain::Write, &all, nullptr), 0);
    EXPECT_TRUE(all.taken == want);
    Bytes out(want.size());
    size_t written = 0;
    ASSERT_EQ(BmpSaveImageToMemory(pixels.data(), &info, out.data(), out.size(), &written,
                                   nullptr), 0);
    EXPECT_EQ(written, want.size());
    EXPECT_TRUE(out == want);
    uint32_t offBits = Le32(want, 10);
    Bytes rows(want.begin() + offBits, want.end());
    uint32_t rowCount = static_cast<uint32_t>(rows.size() / static_cast<size_t>(info.bytesPerLine));
    for (size_t room = 0; room < want.size(); ++room) {
      SCOPED_TRACE(room);
      BmpError error{};
      Drain stateless{{}, room};
      EXPECT_EQ(BmpSaveImageToCallbacks(pixels.data(), &info, Drain::Write, &stateless, &error),
                -1);
      EXPECT_EQ(error.code, BmpErrorCode::kWrite);
      EXPECT_EQ(error.sysErrno, ENOSPC);
      Drain blocks{{}, room};
      BmpWriter* writer = BmpWriterOpenCallbacks(&info, Drain::Write, &blocks, &error);
      ASSERT_NE(writer, nullptr);
      int32_t result = 0;
      for (uint32_t k = 0; k < rowCount && result == 0; ++k) {
        result = BmpWriterWriteRows(writer, rows.data() + k * static_cast<size_t>(info.bytesPerLine),
                                    1, &error);
      }
      result |= BmpWriterClose(writer, &error);
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error.code, BmpErrorCode::kWrite);
      EXPECT_EQ(error.sysErrno, ENOSPC);
      EXPECT_TRUE(std::equal(blocks.taken.begin(), blocks.taken.end(), want.begin()));
    }
  }
}

// A buffer one byte short is kBufferTooSmall and untouched, and one of the
// exact size is filled to its end and not past it.
TEST(Sinks, MemoryOneByteShortWritesNothing) {
  for (BmpInfo info : {Record(1, 1, 1), Record(8, 2, 2), Record(24, 5, -3), Record(32, 3, 1)}) {
    SCOPED_TRACE(info.format);
    Bytes pixels = PatternBytes(GetImageSize(&info), 9);
    uint64_t size = 0;
    ASSERT_EQ(BmpGetSavedSize(&info, &size, nullptr), 0);
    constexpr size_t kGuard = 64;
    Bytes out(static_cast<size_t>(size) + kGuard, 0xCC);
    size_t written = 99;
    BmpError error{};
    EXPECT_EQ(BmpSaveImageToMemory(pixels.data(), &info, out.data(), static_cast<size_t>(size) - 1,
                                   &written, &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kBufferTooSmall);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCC; }));
    ASSERT_EQ(BmpSaveImageToMemory(pixels.data(), &info, out.data(), static_cast<size_t>(size),
                                   &written, &error), 0);
    EXPECT_EQ(written, size);
    EXPECT_TRUE(std::all_of(out.end() - kGuard, out.end(), [](uint8_t b) { return b == 0xCC; }));
  }
}

// A file inside a larger stream, seven bytes in, is read by the reader
// from there: its record, its table, its rows as stored, and what follows
// it left in the stream.
TEST(Reader, ReadsAFileInsideALargerStream) {
  TempDir dir;
  for (int bits : {1, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    BmpFields f = ValidBmp(bits, 13, -5);
    Bytes file = BuildBmp(f);
    Bytes container(7 + file.size() + 1, 0xEE);
    std::memcpy(container.data() + 7, file.data(), file.size());
    container.back() = 0x42;
    std::string path = dir.Path("container");
    WriteFile(path, container);
    WriteFile(dir.Path("alone.bmp"), file);
    BmpInfo want = InfoOf(dir.Path("alone.bmp"));

    std::FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream, 7, SEEK_SET), 0);
    BmpError error{};
    BmpReader* reader = BmpReaderOpenStream(stream, nullptr, &error);
    ASSERT_NE(reader, nullptr);
    BmpInfo info{};
    ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0) << BmpErrorName(error.code);
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
    BmpColor table[256];
    uint32_t count = 0;
    ASSERT_EQ(BmpReaderGetColorTable(reader, table, 256, &count, &error), 0);
    ASSERT_EQ(count * 4, f.colorTable.size());
    EXPECT_TRUE(f.colorTable.empty() ||
                std::memcmp(table, f.colorTable.data(), f.colorTable.size()) == 0);
    Bytes rows(f.pixels.size());
    size_t rowSize = RowSize(bits, 13);
    ASSERT_EQ(BmpReaderReadRows(reader, rows.data(), 2, &error), 0);
    ASSERT_EQ(BmpReaderReadRows(reader, rows.data() + 2 * rowSize, 3, &error), 0);
    EXPECT_EQ(rows, f.pixels);
    EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 1, &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
    BmpReaderClose(reader);
    EXPECT_EQ(std::fgetc(stream), 0x42);
    std::fclose(stream);
  }
}

// Requests large enough to go through the descriptor and small ones that
// go through the stream's buffer, in turns: the rows as stored, and the
// stream after them.
TEST(Reader, LargeAndSmallRequestsInTurn) {
  TempDir dir;
  BmpFields f = ValidBmp(24, 40000, 10);  // rows of 120000 bytes
  Bytes file = BuildBmp(f);
  file.push_back(0x42);
  std::string path = dir.Path("wide.bmp");
  WriteFile(path, file);
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  BmpError error{};
  BmpReader* reader = BmpReaderOpenStream(stream, nullptr, &error);
  ASSERT_NE(reader, nullptr);
  Bytes rows(f.pixels.size());
  size_t done = 0;
  for (uint32_t n : {3u, 1u, 2u, 3u, 1u}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(BmpReaderReadRows(reader, rows.data() + done, n, &error), 0)
        << BmpErrorName(error.code);
    done += n * size_t{120000};
  }
  EXPECT_TRUE(rows == f.pixels);
  BmpReaderClose(reader);
  EXPECT_EQ(std::fgetc(stream), 0x42);
  std::fclose(stream);
}

// The reader's whole image is the loader's, byte for byte, padding of the
// caller's buffer included.
TEST(Reader, LoadImageGivesTheLoadersBytes) {
  TempDir dir;
  for (int bits : {1, 8, 24, 32}) {
    for (int32_t height : {7, -7}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, height " + std::to_string(height));
      std::string path = dir.Path("in.bmp");
      WriteFile(path, BuildBmp(ValidBmp(bits, 33, height)));
      BmpInfo info = InfoOf(path);
      Bytes want(GetImageSize(&info), 0xA5);
      ASSERT_EQ(BmpLoadImage(want.data(), &info, path.c_str()), 0);
      std::FILE* stream = std::fopen(path.c_str(), "rb");
      ASSERT_NE(stream, nullptr);
      BmpError error{};
      BmpReader* reader = BmpReaderOpenStream(stream, nullptr, &error);
      ASSERT_NE(reader, nullptr);
      BmpInfo got{};
      ASSERT_EQ(BmpReaderGetInfo(reader, &got, &error), 0);
      Bytes have(GetImageSize(&got), 0xA5);
      ASSERT_EQ(BmpReaderLoadImage(reader, have.data(), &got, &error), 0)
          << BmpErrorName(error.code);
      EXPECT_EQ(have, want);
      EXPECT_EQ(BmpReaderReadRows(reader, have.data(), 1, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
      BmpReaderClose(reader);
      std::fclose(stream);
    }
  }
}

// Rows handed to the writer in blocks of any size give the bytes that
// BmpSaveImage writes; 24-bit padding comes out as zeros whatever the
// caller's rows hold there.
TEST(Writer, BlocksGiveTheBytesOfBmpSaveImage) {
  TempDir dir;
  struct Case {
    int bits;
    int32_t width;
    int32_t height;
  };
  // The widest rows make single requests larger than the writer's block.
  const Case cases[] = {{1, 77, 9}, {8, 31, -9}, {24, 29, 9}, {32, 5, -9}, {24, 90001, 4},
                        {8, 300000, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width));
    BmpInfo info{};
    info.format = c.bits == 1 ? BmpFormat1Bit : c.bits == 8 ? BmpFormat8Bit
                : c.bits == 24 ? BmpFormat24Bit : BmpFormat32Bit;
    info.width = c.width;
    info.height = c.height;
    info.bytesPerLine = GetBytesPerLine(&info);
    info.resolutionX = info.resolutionY = 96.0f;
    Bytes pixels = PatternBytes(GetImageSize(&info), 3);
    Bytes want = SavedBytes(pixels, info, dir);
    uint32_t offBits = Le32(want, 10);
    Bytes fileRows(want.begin() + offBits, want.end());
    // The caller's rows as the file stores them, with padding of its own.
    size_t rowSize = static_cast<size_t>(info.bytesPerLine);
    size_t pixelBytes = static_cast<size_t>(GetPixelBytesPerLine(&info));
    Bytes rows = fileRows;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (c.bits == 24 && i % rowSize >= pixelBytes) rows[i] = 0x77;
    }
    size_t rowCount = rows.size() / rowSize;
    for (uint32_t step : {1u, 2u, 5u, 1000u}) {
      SCOPED_TRACE(step);
      std::string path = dir.Path("blocks.bmp");
      std::FILE* stream = std::fopen(path.c_str(), "wb");
      ASSERT_NE(stream, nullptr);
      BmpError error{};
      BmpWriter* writer = BmpWriterOpenStream(stream, &info, &error);
      ASSERT_NE(writer, nullptr) << BmpErrorName(error.code);
      for (size_t k = 0; k < rowCount; k += step) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, rowCount - k));
        ASSERT_EQ(BmpWriterWriteRows(writer, rows.data() + k * rowSize, n, &error), 0)
            << BmpErrorName(error.code);
      }
      EXPECT_EQ(BmpWriterWriteRows(writer, rows.data(), 1, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
      ASSERT_EQ(BmpWriterClose(writer, &error), 0) << BmpErrorName(error.code);
      ASSERT_EQ(std::fclose(stream), 0);
      EXPECT_TRUE(ReadFile(path) == want);
    }
  }
}

// A writer closed before its last row says so.
TEST(Writer, CloseBeforeTheLastRowIsCallOrder) {
  BmpInfo info{BmpFormat24Bit, 3, 2, 12, 0, 0};
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  BmpError error{};
  BmpWriter* writer = BmpWriterOpenStream(stream, &info, &error);
  ASSERT_NE(writer, nullptr);
  uint8_t row[12] = {};
  ASSERT_EQ(BmpWriterWriteRows(writer, row, 1, &error), 0);
  EXPECT_EQ(BmpWriterClose(writer, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
  std::fclose(stream);
}

// A full device, appended to and written at an offset: the writer fails
// at the first write that reaches the device, or at the close's flush.
TEST(Writer, AFullDeviceIsAFailedWrite) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  BmpInfo info{BmpFormat8Bit, 300, 2, 300, 0, 0};
  Bytes rows(600, 7);
  for (const char* mode : {"wb", "ab"}) {
    SCOPED_TRACE(mode);
    std::FILE* full = std::fopen("/dev/full", mode);
    ASSERT_NE(full, nullptr);
    BmpError error{};
    BmpWriter* writer = BmpWriterOpenStream(full, &info, &error);
    ASSERT_NE(writer, nullptr);
    int32_t result = BmpWriterWriteRows(writer, rows.data(), 2, &error);
    result |= BmpWriterClose(writer, &error);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error.code, BmpErrorCode::kWrite);
    EXPECT_EQ(error.sysErrno, ENOSPC);
    std::fclose(full);
  }
}

#if defined(__unix__)
// Through pipes, which have no position and no length: the reader reads
// a file as it arrives from a thread, and the block writer writes one into
// a pipe that a thread drains.
TEST(Reader, ReadsAndWritesPipes) {
  BmpFields f = ValidBmp(24, 1001, -40);
  Bytes file = BuildBmp(f);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread feeder([&] {
    for (size_t done = 0; done < file.size();) {
      ssize_t put = write(fds[1], file.data() + done, std::min<size_t>(4099, file.size() - done));
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    close(fds[1]);
  });
  std::FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  BmpError error{};
  BmpReader* reader = BmpReaderOpenStream(in, nullptr, &error);
  ASSERT_NE(reader, nullptr);
  BmpInfo info{};
  ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0) << BmpErrorName(error.code);
  Bytes rows(f.pixels.size());
  ASSERT_EQ(BmpReaderReadRows(reader, rows.data(), 40, &error), 0) << BmpErrorName(error.code);
  EXPECT_EQ(rows, f.pixels);
  BmpReaderClose(reader);
  feeder.join();
  std::fclose(in);

  // The file's rows back into a pipe, in blocks of 3 rows: the bytes of
  // BmpSaveImage for the same image.
  TempDir dir;
  Bytes pixels(GetImageSize(&info));
  WriteFile(dir.Path("in.bmp"), file);
  ASSERT_EQ(BmpLoadImage(pixels.data(), &info, dir.Path("in.bmp").c_str()), 0);
  Bytes want = SavedBytes(pixels, info, dir);
  ASSERT_EQ(pipe(fds), 0);
  Bytes drained;
  std::thread drain([&] {
    uint8_t chunk[5000];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) {
      drained.insert(drained.end(), chunk, chunk + got);
    }
    close(fds[0]);
  });
  std::FILE* out = fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  BmpWriter* writer = BmpWriterOpenStream(out, &info, &error);
  ASSERT_NE(writer, nullptr);
  size_t rowSize = static_cast<size_t>(info.bytesPerLine);
  for (uint32_t k = 0; k < 40; k += 3) {
    uint32_t n = std::min(3u, 40 - k);
    ASSERT_EQ(BmpWriterWriteRows(writer, rows.data() + k * rowSize, n, &error), 0);
  }
  EXPECT_EQ(BmpWriterClose(writer, &error), 0) << BmpErrorName(error.code);
  std::fclose(out);
  drain.join();
  EXPECT_TRUE(drained == want);
}

// A pipe fed by a thread, as a stream.
class PipeStream {
 public:
  explicit PipeStream(const Bytes& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return;
    feeder_ = std::thread([fd = fds[1], &bytes] {
      for (size_t done = 0; done < bytes.size();) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) break;
        done += static_cast<size_t>(put);
      }
      close(fd);
    });
    stream_ = fdopen(fds[0], "rb");
  }
  ~PipeStream() {
    // What the codec left unread is drained, so that the feeder ends.
    if (stream_) {
      while (std::fgetc(stream_) != EOF) {
      }
      std::fclose(stream_);
    }
    if (feeder_.joinable()) feeder_.join();
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  std::FILE* get() const { return stream_; }

 private:
  std::thread feeder_;
  std::FILE* stream_ = nullptr;
};

// The stateless stream forms on a stream without a position read it from
// where it is, and judge a file they cannot measure by reading on to its
// last pixel byte, as the path forms judge it by its size.
TEST(Sources, StatelessStreamFormsReadAPipeFromWhereItIs) {
  BmpFields f = ValidBmp(8, 5, -3);
  Bytes file = BuildBmp(f);
  Bytes cut(file.begin(), file.end() - 1);
  BmpInfo info{};
  BmpError error{};
  {
    PipeStream pipe(file);
    ASSERT_NE(pipe.get(), nullptr);
    EXPECT_EQ(BmpGetInfoFromStream(&info, pipe.get(), &error), 0) << BmpErrorName(error.code);
  }
  {
    PipeStream pipe(cut);
    EXPECT_EQ(BmpGetInfoFromStream(&info, pipe.get(), &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kTruncated);
  }
  {
    PipeStream pipe(cut);
    BmpColor table[256];
    uint32_t count = 0;
    EXPECT_EQ(BmpGetColorTableFromStream(table, 256, &count, pipe.get(), &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kTruncated);
  }
  Bytes pixels(GetImageSize(&info), 0xA5);
  {
    PipeStream pipe(file);
    ASSERT_EQ(BmpLoadImageFromStream(pixels.data(), &info, pipe.get(), &error), 0)
        << BmpErrorName(error.code);
  }
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), f.pixels.begin()));
}
#endif

}  // namespace
