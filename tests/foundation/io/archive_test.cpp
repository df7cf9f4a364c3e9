/*
 * Sends data through InputArchive and OutputArchive over files and memory buffers and compares it
 * with bytes spelled out by hand or with what went in. The tests pin down the stored form:
 * little-endian fields, and a 32-bit count ahead of a vector's elements or a string's characters.
 * They also hold the reader to its bounds: reads, ranges and stored counts that go past the stream
 * must end in a fatal report. An output archive leaves its scope before the finished bytes are
 * read back.
 */
#include "foundation/io/archive.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "foundation/filesystem/file_system.h"
#include "foundation/io/memory_buffers.h"
#include "tests/support/string_texts.h"
#include "tests/support/temp_directory.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

class ArchiveTest : public test::TracedTest {
protected:
  // A stream over a copy of the bytes that lives as long as the fixture.
  SharedPtr<InputBuffer> memory_input(const std::string& bytes) {
    const std::string& kept = blocks.emplace_back(bytes);
    return SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(kept.data(), u32(kept.size())),
                                  allocator);
  }

  // A list, because the streams point into these strings: a vector would move them as it grows,
  // and a short string may keep its characters inside the object, so the pointers would dangle.
  std::list<std::string> blocks;

  test::TempDirectory dir;
  FileSystem fs{String(dir.path().c_str())};
};

TEST_F(ArchiveTest, TwoArchivesTakeTurnsOnOneStream) {
  const std::string bytes = test::pattern_bytes(200);
  dir.write("f", bytes);
  for (bool async : {false, true}) {
    InputArchive whole(fs.open_input("f", allocator, async), allocator);
    InputArchive first(whole, 0, 100), second(whole, 100, 100);
    EXPECT_EQ(second.size(), 100u);
    // The reads alternate on purpose: both archives share one stream, so neither may rely on where
    // the other left it.
    for (u32 i = 0; i < 100; i += 4) {
      const u32 a = first.read_value<u32>(), b = second.read_value<u32>();
      EXPECT_EQ(0, memcmp(&a, bytes.data() + i, 4)) << i;
      EXPECT_EQ(0, memcmp(&b, bytes.data() + 100 + i, 4)) << i;
    }
    EXPECT_EQ(first.position(), 100u);
    // Each keeps to its own range.
    EXPECT_FATAL(first.read_value<u8>(), "Assertion failed: n <= _size - _position\nReading past end of file");
    // 150 + 51 is 201, one byte beyond the 200 of the stream.
    EXPECT_FATAL(InputArchive(whole, 150, 51), "Assertion failed: offset <= stream_size && size <= stream_size - offset\n"
                                               "Archive range outside the stream");
  }
}

TEST_F(ArchiveTest, ReadingPastTheEndOfAFile) {
  dir.write("f", test::pattern_bytes(100));
  InputArchive in(fs.open_input("f", allocator, false), allocator);
  char bytes[100];
  EXPECT_EQ(in.read(bytes, 100), 100u);
  EXPECT_TRUE(test::same_bytes(std::string(bytes, 100), test::pattern_bytes(100)));
  EXPECT_FATAL(in.read(bytes, 1), "Assertion failed: n <= _size - _position\nReading past end of file");
  // Reading nothing is still allowed at the end: 0 <= 100 - 100 holds.
  EXPECT_EQ(in.read(bytes, 0), 0u);

  dir.write("empty", "");
  InputArchive empty(fs.open_input("empty", allocator, true), allocator);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FATAL(empty.read(bytes, 1), "Assertion failed: n <= _size - _position\nReading past end of file");
  EXPECT_FATAL(fs.open_input("missing", allocator, false),
               "Assertion failed: exists(file)\nFile does not exist " + dir / "missing");
}

TEST_F(ArchiveTest, FieldsAreTheirLittleEndianBytesAndStringVectorsRoundTrip) {
  {
    OutputArchive out(fs.open_output("o", allocator, false), allocator);
    out.write_value(u32(258));
    Vector<String> strings(allocator);
    strings.resize(2);
    strings[0] = "ab";
    write_string_vector(strings, out);
  }
  // 258 is 0x0102, so its low byte 02 comes first. Then come the count 2, the length 2 with ab,
  // and the length 0 of the empty string: 4 + 4 + 4 + 2 + 4 = 18 bytes. The size is given because
  // the text holds zeros, and ab has a literal of its own or it would be read as part of the
  // escape before it.
  EXPECT_EQ(dir.read("o"), std::string("\x02\x01\x00\x00"
                                       "\x02\x00\x00\x00"
                                       "\x02\x00\x00\x00" "ab"
                                       "\x00\x00\x00\x00", 18));
  InputArchive in(fs.open_input("o", allocator, false), allocator);
  EXPECT_EQ(in.read_value<u32>(), 258u);
  Vector<String> strings(allocator);
  strings.resize(5);
  read_string_vector(strings, in);
  EXPECT_EQ(test::texts(strings), (std::vector<std::string>{"ab", ""}));
}

TEST_F(ArchiveTest, HostileCountsAreFatalBeforeAnyAllocation) {
  Vector<String> strings(allocator);
  {
    // The count is 0x7fffffff with 4 bytes left. Each string needs at least the 4 bytes of its
    // length, so at most 4 / 4 = 1 could follow.
    InputArchive in(memory_input(std::string("\xff\xff\xff\x7f" "abcd", 8)), allocator);
    EXPECT_FATAL(read_string_vector(strings, in), "Assertion failed: count <= archive.remaining() / 4\n"
                                                  "Count exceeds the archive");
  }
  {
    // One string passes the count check (7 / 4 = 1), but its length of 9 is more than the 3 bytes
    // left.
    InputArchive in(memory_input(std::string("\x01\x00\x00\x00" "\x09\x00\x00\x00" "abc", 11)), allocator);
    EXPECT_FATAL(read_string_vector(strings, in), "Assertion failed: length <= archive.remaining()\n"
                                                  "Count exceeds the archive");
  }
  Vector<u32> numbers(allocator);
  InputArchive in(memory_input(std::string("\x02\x00\x00\x00" "abcdefg", 11)), allocator);
  // Two u32 need 8 bytes and 7 are left. The product is taken in 64 bits, so a huge count cannot
  // wrap round to a small one.
  EXPECT_FATAL(numbers.deserialize(in), "Assertion failed: u64(n) * least <= archive.remaining()\n"
                                        "Count exceeds the archive");
  EXPECT_TRUE(numbers.empty());
}

// An element with its own serialize and deserialize, which must take the fields in the same order,
// since the bytes carry no names.
struct Record {
  u32 a = 0;
  IdString32 name;
  f32 b = 0;

  void serialize(OutputArchive& out) const {
    write_element(out, a);
    write_element(out, name);
    write_element(out, b);
  }
  void deserialize(InputArchive& in) {
    read_element(in, a);
    read_element(in, name);
    read_element(in, b);
  }
};

TEST_F(ArchiveTest, VectorsSerialiseTheirElementsByKind) {
  // The SharedPtr owns the buffer; the plain pointer is kept to call copy_to on the
  // MemoryOutputBuffer itself.
  MemoryOutputBuffer* memory = allocator.make_new<MemoryOutputBuffer>(allocator);
  SharedPtr<OutputBuffer> buffer(memory, allocator);
  {
    OutputArchive out(buffer, allocator);
    Vector<Record> records(allocator);
    records.push_back({7, IdString32("wheel"), 1.5f});
    records.push_back({9, IdString32("door"), -2.0f});
    records.serialize(out);
    Vector<Vector<u16>> nested(allocator);
    nested.resize(2);
    nested[1].push_back(0x1234);
    nested.serialize(out);
    Vector<u8> none(allocator);
    none.serialize(out);
  }
  // flush returns the number of bytes written in all, which sizes the copy.
  std::string bytes(buffer->flush(), 0);
  memory->copy_to(bytes.data());
  // 4 + 2 records of 12 bytes; 4 + (4) + (4 + 2); 4.
  ASSERT_EQ(bytes.size(), 28u + 14u + 4u);
  EXPECT_EQ(bytes.substr(4, 4), std::string("\x07\x00\x00\x00", 4));

  InputArchive in(memory_input(bytes), allocator);
  Vector<Record> records(allocator);
  records.deserialize(in);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].a, 9u);
  EXPECT_EQ(records[1].name, IdString32("door"));
  EXPECT_EQ(records[1].name.text(), nullptr);  // a read id has no text
  EXPECT_EQ(records[1].b, -2.0f);
  Vector<Vector<u16>> nested(allocator);
  nested.deserialize(in);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_TRUE(nested[0].empty());
  EXPECT_EQ(nested[1][0], 0x1234);
  Vector<u8> emptied(allocator);
  emptied.resize(3);
  emptied.deserialize(in);  // a count of 0 empties the vector
  EXPECT_TRUE(emptied.empty());
}

TEST_F(ArchiveTest, OutputOverMemoryFlushesEachFullWindow) {
  MemoryOutputBuffer* memory = allocator.make_new<MemoryOutputBuffer>(allocator);
  SharedPtr<OutputBuffer> buffer(memory, allocator);
  const std::string bytes = test::pattern_bytes(100000);
  {
    OutputArchive out(buffer, allocator);
    out.write(bytes.data(), 40000);
    EXPECT_EQ(buffer->position(), 40000u);
    // position() counts all that was written, _position only what has left the window; 40,000
    // bytes fill one window but not two.
    EXPECT_EQ(buffer->_position, u64(STREAM_BLOCK_SIZE));  // one full window went on
    out.write(bytes.data() + 40000, 60000);
  }
  std::string copy(buffer->flush(), 0);
  memory->copy_to(copy.data());
  EXPECT_TRUE(test::same_bytes(copy, bytes));
}

TEST_F(ArchiveTest, PointerTablesTurnAddressesIntoIndicesAndBack) {
  InputArchive in(memory_input("x"), allocator);
  int a, b;
  in.add_pointer(&a);
  in.add_pointer(&b);
  // Index 0 stands for null, so the first added pointer gets 1. With two added the table has 3
  // entries, which makes 3 the first index out of range.
  EXPECT_EQ(in.pointer(0), nullptr);
  EXPECT_EQ(in.pointer(1), &a);
  EXPECT_EQ(in.pointer(2), &b);
  EXPECT_FATAL(in.pointer(3), "Assertion failed: index < _pointers.size()\nPointer index 3 out of range");
  InputArchive copy(in);  // copies the table and shares the stream
  EXPECT_EQ(copy.pointer(2), &b);

  OutputArchive out(SharedPtr<OutputBuffer>(allocator.make_new<MemoryOutputBuffer>(allocator), allocator),
                    allocator);
  EXPECT_EQ(out.pointer_index(nullptr), 0u);
  // Indices follow the order of adding, here the reverse of the one above, so writer and reader
  // must add their pointers in the same order to agree.
  out.add_pointer(&b);
  out.add_pointer(&a);
  EXPECT_EQ(out.pointer_index(&b), 1u);
  EXPECT_EQ(out.pointer_index(&a), 2u);
  EXPECT_FATAL(out.pointer_index(&in), "Assertion failed: _pointers.has(p)\n");
}

}  // namespace
}  // namespace tundra
