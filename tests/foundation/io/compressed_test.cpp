#include "foundation/io/compressed_buffers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "foundation/filesystem/file_system.h"
#include "foundation/io/archive.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class CompressedTest : public test::TracedTest {
protected:
  // prefix, then the compressed stream of data, then trailer, into file f.
  void write_compressed(const std::string& prefix, const std::string& data, const std::string& trailer) {
    OutputArchive file(fs.open_output("f", allocator, false), allocator);
    file.write(prefix.data(), u32(prefix.size()));
    {
      OutputArchive z(SharedPtr<OutputBuffer>(allocator.make_new<CompressedFileOutputBuffer>(file, allocator),
                                              allocator),
                      allocator);
      // zlib's own memory comes from the engine allocator.
      EXPECT_GT(allocator.allocations(), 6u);
      for (size_t at = 0; at < data.size(); at += 7777)
        z.write(data.data() + at, u32(std::min<size_t>(7777, data.size() - at)));
    }
    file.write(trailer.data(), u32(trailer.size()));
  }

  // Reads n bytes of the compressed stream that starts after prefix bytes and runs to the end of
  // the file but for its last trailer bytes.
  std::string read_compressed(size_t prefix, size_t n, size_t trailer = 0) {
    InputArchive whole(fs.open_input("f", allocator, false), allocator);
    InputArchive file(whole, 0, whole.size() - trailer);
    std::string skipped(prefix, 0);
    file.read(skipped.data(), u32(prefix));
    InputArchive z(SharedPtr<InputBuffer>(allocator.make_new<CompressedFileInputBuffer>(file, allocator),
                                          allocator),
                   allocator);
    last_size = z.size();
    std::string out(n, 0);
    z.read(out.data(), u32(n));
    return out;
  }

  test::TempDirectory dir;
  FileSystem fs{String(dir.path().c_str())};
  u64 last_size = 0;
};

TEST_F(CompressedTest, MillionByteRoundTripAlsoFromAnOffset) {
  std::string data = test::pattern_bytes(1000000);
  for (size_t i = 0; i < data.size(); i += 3)
    data[i] = 'a';  // compressible, but not trivially
  for (const std::string& prefix : {std::string(), std::string("header:", 7) + std::string(30, 'p')}) {
    SCOPED_TRACE(prefix.size());
    write_compressed(prefix, data, "TRAILER");
    const std::string file = dir.read("f");
    // The count stands right after the prefix, and the trailer follows the compressed data.
    u64 count;
    memcpy(&count, file.data() + prefix.size(), 8);
    EXPECT_EQ(count, 1000000u);
    EXPECT_EQ(file.substr(0, prefix.size()), prefix);
    EXPECT_EQ(file.substr(file.size() - 7), "TRAILER");
    // A standard zlib stream: zlib's own uncompress agrees.
    std::string plain(1000000, 0);
    uLongf plain_size = plain.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plain_size,
                         reinterpret_cast<const Bytef*>(file.data() + prefix.size() + 8),
                         file.size() - prefix.size() - 8 - 7),
              Z_OK);
    EXPECT_TRUE(test::same_bytes(plain, data));

    EXPECT_TRUE(test::same_bytes(read_compressed(prefix.size(), 1000000, 7), data));
    EXPECT_EQ(last_size, 1000000u);
  }
}

TEST_F(CompressedTest, EmptyStreamHasSizeZero) {
  write_compressed("", "", "");
  const std::string file = dir.read("f");
  EXPECT_EQ(file.substr(0, 8), std::string(8, 0));
  EXPECT_GT(file.size(), 8u);  // a valid empty zlib stream follows
  EXPECT_EQ(read_compressed(0, 0), "");
  EXPECT_EQ(last_size, 0u);
}

TEST_F(CompressedTest, TruncatedOrCorruptDataIsFatal) {
  const std::string data = test::pattern_bytes(200000);
  write_compressed("", data, "");
  const std::string whole = dir.read("f");
  // Cut short anywhere after the count: never a hang, never bytes zlib did not produce.
  for (size_t keep : {size_t(8), size_t(9), size_t(10), size_t(100), whole.size() / 2, whole.size() - 5,
                      whole.size() - 1}) {
    SCOPED_TRACE(keep);
    dir.write("f", whole.substr(0, keep));
    EXPECT_FATAL(read_compressed(0, data.size()), "corrupt stream");
  }
  std::string corrupt = whole;
  corrupt[8] ^= 0x55;  // the zlib header
  dir.write("f", corrupt);
  EXPECT_FATAL(read_compressed(0, data.size()), "corrupt stream");
  corrupt = whole;
  corrupt[whole.size() - 2] ^= 0x01;  // the checksum
  dir.write("f", corrupt);
  EXPECT_FATAL(read_compressed(0, data.size()), "corrupt stream");
}

// A count that does not match the data, or bytes after the zlib stream, are refused where the
// stream shows it, even to a reader that stops before the end.
TEST_F(CompressedTest, CountsThatDoNotMatchAndTrailingBytesAreFatal) {
  struct Case {
    const char* what;
    size_t size;   // bytes compressed
    int count;     // added to the true count
    const char* trailer;
    size_t read;   // bytes the reader asks for
  };
  const Case cases[] = {
      {"long count, whole read", 200000, +1, "", 200000},
      {"long count, reader stops early", 1000, +1, "", 10},
      {"long count on an empty stream", 0, +1, "", 1},
      {"short count, whole read", 200000, -1, "", 199999},
      {"short count, reader stops early", 1000, -1, "", 10},
      {"bytes after the stream", 200000, 0, "x", 200000},
      {"bytes after a short stream, reader stops early", 1000, 0, "xyz", 10},
      {"bytes after an empty stream", 0, 0, "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = test::pattern_bytes(c.size);
    write_compressed("", data, c.trailer);
    std::string bytes = dir.read("f");
    u64 count;
    memcpy(&count, bytes.data(), 8);
    count += u64(i64(c.count));
    memcpy(bytes.data(), &count, 8);
    dir.write("f", bytes);
    EXPECT_FATAL(read_compressed(0, c.read), "corrupt stream");
  }
}

TEST_F(CompressedTest, OnlyTheCurrentPositionCanBeSet) {
  OutputArchive file(fs.open_output("f", allocator, false), allocator);
  {
    CompressedFileOutputBuffer out(file, allocator);
    out.set_position(0);
    EXPECT_FATAL(out.set_position(1), "Assertion failed: pos == position()\n");
  }
  InputArchive source(fs.open_input("f", allocator, false), allocator);
  CompressedFileInputBuffer in(source, allocator);
  in.set_position(0);
  EXPECT_FATAL(in.set_position(5), "Assertion failed: pos == position()\n");
}

}  // namespace
}  // namespace tundra
