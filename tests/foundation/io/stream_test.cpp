/*
 * Drives the file and memory stream buffers through their windows, moving the cursor by hand as a
 * client would. read_bytes and write_bytes use what available() reports and call fill() or flush()
 * when that is zero. The file tests put a known pattern in a temporary directory, open it through
 * the StreamTest helpers and compare bytes; the input ones run with and without the read-ahead.
 * Output buffers are closed by scope before their file is read back, because their destruction
 * delivers the last window.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/io/file_buffers.h"
#include "foundation/io/memory_buffers.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

// Reads through the window the way an archive does: copy what is there, fill when it is empty.
void read_bytes(InputBuffer& in, char* out, size_t n) {
  while (n > 0) {
    if (in.available() == 0)
      in.fill();
    // The minimum is taken in size_t before narrowing, so a large n cannot wrap. With 40000 wanted
    // and 32768 available, take is 32768 and the next round asks for the remaining 7232.
    const u32 take = u32(std::min<size_t>(n, in.available()));
    std::copy(in._cursor, in._cursor + take, out);
    in._cursor += take;
    out += take;
    n -= take;
  }
}

void write_bytes(OutputBuffer& out, const char* in, size_t n) {
  while (n > 0) {
    // The flush comes before the next byte, not after the last one, so a window that the final
    // bytes fill exactly is still pending on return. An explicit flush() or the end of the buffer
    // has to deliver it.
    if (out.available() == 0)
      out.flush();
    const u32 put = u32(std::min<size_t>(n, out.available()));
    std::copy(in, in + put, out._cursor);
    out._cursor += put;
    in += put;
    n -= put;
  }
}

class StreamTest : public test::TracedTest {
protected:
  SystemFile open_read(const std::string& name, bool async) {
    const std::string full = dir / name;
    FileEntry entry;
    EXPECT_TRUE(find_file_entry(full.c_str(), entry));
    // The size is the one found at opening; a file shortened later keeps its old length here,
    // which FileThatShrankIsFatal depends on.
    return SystemFile(open_file_for_reading(full.c_str()), entry.size, async, full.c_str());
  }
  SystemFile open_write(const std::string& name, bool append) {
    const std::string full = dir / name;
    // The size is 0 even when appending, yet the append test expects position() to start at the
    // end of the old content, so that position cannot come from this argument.
    return SystemFile(open_file_for_writing(full.c_str(), append), 0, false, full.c_str());
  }

  test::TempDirectory dir;
};

class FileInputTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

// Sizes around the block boundary, read in pieces that do not divide the block.
TEST_P(FileInputTest, ReadsEveryByteAroundTheBlockBoundary) {
  const bool async = GetParam();
  for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(32767), size_t(32768),
                      size_t(32769), size_t(65536), size_t(100000)}) {
    SCOPED_TRACE(size);
    const std::string bytes = test::pattern_bytes(size);
    dir.write("f", bytes);
    // A piece of 1000 leaves 768 bytes at the end of a 32768 block and so straddles two, 32768
    // matches the block, and 40000 needs more than one.
    for (size_t piece : {size_t(1000), size_t(32768), size_t(40000)}) {
      FileInputBuffer in(open_read("f", async), allocator);
      EXPECT_EQ(in.size(), size);
      std::string got(size, 0);
      // The last piece is cut to what remains, 20000 for 100000 in pieces of 40000, since asking
      // for more would hit the fatal end of file. Size 0 skips the loop.
      for (size_t at = 0; at < size; at += piece)
        read_bytes(in, got.data() + at, std::min(piece, size - at));
      EXPECT_TRUE(test::same_bytes(got, bytes));
      EXPECT_EQ(in.position(), size);
      // Nothing past the end becomes available, with or without the read-ahead.
      EXPECT_EQ(in.available(), 0u);
      EXPECT_FATAL(in.fill(), "Assertion failed: left > 0\nReading past end of file");
    }
  }
}

TEST_P(FileInputTest, SetPositionMovesTheWindow) {
  const std::string bytes = test::pattern_bytes(100000);
  dir.write("f", bytes);
  FileInputBuffer in(open_read("f", GetParam()), allocator);
  char got[5000];
  // The moves go forward and back: 32760 puts a block boundary 8 bytes into the read, and 99999
  // leaves a single byte.
  for (u64 at : {u64(70000), u64(10), u64(32760), u64(99999), u64(0)}) {
    in.set_position(at);
    EXPECT_EQ(in.position(), at);
    const size_t n = std::min<size_t>(sizeof(got), bytes.size() - at);
    read_bytes(in, got, n);
    EXPECT_EQ(std::string(got, n), bytes.substr(at, n)) << at;
  }
  // Moving to the end or beyond is accepted; the failure comes when bytes are asked for.
  in.set_position(100000);
  EXPECT_FATAL(in.fill(), "Assertion failed: left > 0\nReading past end of file");
  in.set_position(200000);
  EXPECT_FATAL(in.fill(), "Assertion failed: left > 0\nReading past end of file");
}

// A file cut short after it was opened must not hand out bytes it no longer holds.
TEST_P(FileInputTest, FileThatShrankIsFatal) {
  dir.write("f", test::pattern_bytes(100000));
  FileInputBuffer in(open_read("f", GetParam()), allocator);
  ASSERT_EQ(::truncate((dir / "f").c_str(), 50000), 0);
  std::string got(100000, 0);
  EXPECT_FATAL(read_bytes(in, got.data(), got.size()), "Unexpected end of file " + (dir / "f"));
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsync, FileInputTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadAhead" : "Plain"; });

TEST_F(StreamTest, FileOutputWritesAndAppends) {
  const std::string first = test::pattern_bytes(70000);
  {
    FileOutputBuffer out(open_write("o", false), allocator);
    EXPECT_EQ(out.position(), 0u);
    write_bytes(out, first.data(), first.size());
  }
  EXPECT_TRUE(test::same_bytes(dir.read("o"), first));
  {
    FileOutputBuffer out(open_write("o", true), allocator);
    EXPECT_EQ(out.position(), first.size());
    write_bytes(out, "tail", 4);
    // Moving back writes over what is there.
    out.set_position(2);
    write_bytes(out, "XY", 2);
  }
  // The overwrite must not change the length: 70004 bytes, with offsets 2 and 3 replaced.
  std::string expected = first + "tail";
  expected[2] = 'X';
  expected[3] = 'Y';
  EXPECT_TRUE(test::same_bytes(dir.read("o"), expected));
  {
    FileOutputBuffer out(open_write("o", false), allocator);  // truncates
  }
  EXPECT_EQ(dir.read("o"), "");
}

TEST_F(StreamTest, MemoryOutputKeepsEachWindowAsABlock) {
  const std::string bytes = test::pattern_bytes(70000);
  MemoryOutputBuffer out(allocator);
  write_bytes(out, bytes.data(), bytes.size());
  // The result is the total held so far, not the 4464 bytes of the last window.
  EXPECT_EQ(out.flush(), 70000u);
  EXPECT_EQ(out.flush(), 70000u);  // an empty window adds no block
  std::string copy(70000, 0);
  out.copy_to(copy.data());
  EXPECT_TRUE(test::same_bytes(copy, bytes));
  // Three blocks of exactly their bytes: 32,768, 32,768 and 4,464.
  EXPECT_EQ(allocator.allocations(), 1u + 1u + 3u);
  EXPECT_FATAL(out.set_position(0), "set_position not supported for memory buffers");
}

TEST_F(StreamTest, MemoryInputMovesInsideItsBlock) {
  const char block[] = "0123456789";
  // The size is 10 and not sizeof(block), so the terminating zero stays outside the stream.
  MemoryInputBuffer in(block, 10);
  EXPECT_EQ(in.size(), 10u);
  char got[4] = {};
  in.set_position(6);
  read_bytes(in, got, 4);
  EXPECT_EQ(std::string(got, 4), "6789");
  in.set_position(2);
  EXPECT_EQ(in.position(), 2u);
  read_bytes(in, got, 3);
  EXPECT_EQ(std::string(got, 3), "234");
  // Here the move itself fails, unlike in a file buffer. 11 is the first position refused; 10, the
  // end, satisfies the condition.
  EXPECT_FATAL(in.set_position(11), "Assertion failed: position <= _size\nReading past end of file");
}

}  // namespace
}  // namespace tundra
