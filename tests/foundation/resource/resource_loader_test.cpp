#include "foundation/resource/resource_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/io/compressed_buffers.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/clock.h"
#include "tests/foundation/resource/resource_fixture.h"

namespace tundra {
namespace {

ResourceLoadRequest request(const IdString64& type, const IdString64& name, Allocator* allocator,
                            ResourceLoadFunction load = nullptr, void* user_data = nullptr,
                            Bundle* bundle = nullptr) {
  return {type, name, bundle, allocator, nullptr, load, user_data, nullptr, 0};
}

std::string bytes_of(void* block, u32 n) { return std::string(static_cast<char*>(block), n); }

// Loaders made by each test over the shared data (see SharedResourceData).
class ResourceLoaderTest : public test::ResourceTest {
protected:
  void SetUp() override { database = std::make_unique<ExplodedDatabase>(data.data_fs, allocator); }

  // Posts the gate's request and waits until the thread holds it.
  void hold(ResourceLoader& loader) {
    loader.post(request("gate", "g", &allocator, test::Gate::load, &gate));
    ASSERT_TRUE(test::eventually([&] { return gate.entered.load(); }));
  }
};

TEST_F(ResourceLoaderTest, RingKeepsOrderWhenItGrowsAroundItsEnd) {
  // (pushes, pops) steps that wrap the read index and then make the ring grow.
  const struct {
    u32 push, pop;
  } steps[] = {{10, 8}, {14, 0}, {3, 5}, {30, 20}, {40, 60}};
  RequestRing ring(allocator);
  std::deque<u64> oracle;
  u64 next = 1;
  for (const auto& s : steps) {
    for (u32 i = 0; i < s.push; ++i, ++next) {
      ring.push(request(IdString64(next), IdString64(next), &allocator));
      oracle.push_back(next);
    }
    for (u32 i = 0; i < s.pop; ++i) {
      ASSERT_EQ(ring.pop().name.id(), oracle.front());
      oracle.pop_front();
    }
    EXPECT_EQ(ring.count(), oracle.size());
  }
  EXPECT_EQ(ring.size(), 64u);
}

// Seventeen requests posted while the thread is busy: answered in the order posted, each with
// the compiled bytes verbatim in a block of its allocator (no load callback).
TEST_F(ResourceLoaderTest, AnswersInOrderPostedWithTheCompiledBytes) {
  ResourceLoader loader(registry, database.get(), allocator);
  ResourceLoadRequest answer;
  EXPECT_FALSE(loader.pop_answer(answer));
  hold(loader);
  std::vector<std::string> names;
  for (int i = 1; i <= 17; ++i)
    names.push_back("r" + std::to_string(i));
  for (const std::string& n : names)
    loader.post(request("raw", n.c_str(), &allocator));
  EXPECT_FALSE(loader.try_pop_answer(answer));
  EXPECT_EQ(loader.pending(), 18u);
  gate.open.set();

  ASSERT_TRUE(loader.pop_answer(answer));
  EXPECT_EQ(answer.result, &gate);
  for (int i = 1; i <= 17; ++i) {
    ASSERT_TRUE(loader.pop_answer(answer));
    EXPECT_EQ(answer.name, IdString64(names[i - 1].c_str()));
    EXPECT_EQ(answer.cancelled, 0);
    EXPECT_TRUE(test::same_bytes(bytes_of(answer.result, 100 + i), test::pattern_bytes(100 + i, i)));
    EXPECT_GE(allocator.allocated_size(answer.result), 100u + i);
    allocator.deallocate(answer.result);
  }
  EXPECT_FALSE(loader.pop_answer(answer));
  EXPECT_FALSE(loader.try_pop_answer(answer));
}

TEST_F(ResourceLoaderTest, AnEmptyResourceStillGetsABlock) {
  ResourceLoader loader(registry, database.get(), allocator);
  loader.post(request("raw", "empty", &allocator));
  ResourceLoadRequest answer;
  ASSERT_TRUE(loader.pop_answer(answer));
  EXPECT_NE(answer.result, nullptr);
  allocator.deallocate(answer.result);
}

TEST_F(ResourceLoaderTest, CancelAffectsOnlyRequestsStillQueued) {
  ResourceLoader loader(registry, database.get(), allocator);
  hold(loader);
  loader.post(request("raw", "r1", &allocator));
  loader.post(request("raw", "r2", &allocator));
  loader.post(request("raw", "r1", &allocator));
  loader.cancel("raw", "r1");
  loader.cancel("gate", "g");  // already taken: answered as usual
  loader.cancel("other", "r2");
  gate.open.set();

  const struct {
    const char* name;
    bool cancelled;
  } expected[] = {{"g", false}, {"r1", true}, {"r2", false}, {"r1", true}};
  for (const auto& e : expected) {
    ResourceLoadRequest answer;
    ASSERT_TRUE(loader.pop_answer(answer));
    EXPECT_EQ(answer.name, IdString64(e.name));
    EXPECT_EQ(answer.cancelled, e.cancelled ? 1 : 0) << e.name;
    EXPECT_EQ(answer.result == nullptr, e.cancelled) << e.name;
    if (answer.result && answer.result != &gate)
      allocator.deallocate(answer.result);
  }
}

struct CallbackRecord {
  std::string name_text;
  u64 name_id = 0;
  u64 archive_size = 0;
  Allocator* allocator = nullptr;
  void* context = nullptr;
};

void* record_load(void* user_data, const IdString64* name, InputArchive& archive, Allocator& allocator,
                  void* context) {
  auto* r = static_cast<CallbackRecord*>(user_data);
  r->name_id = name->id();
  r->name_text = name->text() ? name->text() : "";
  r->archive_size = archive.size();
  r->allocator = &allocator;
  r->context = context;
  // Reads one byte only: the loader takes care of the rest.
  archive.read_value<u8>();
  return allocator.allocate(8, 4);
}

TEST_F(ResourceLoaderTest, LoadCallbackGetsItsRequestsData) {
  ResourceLoader loader(registry, database.get(), allocator);
  TraceAllocator target("target", allocator);
  CallbackRecord record;
  int context = 0;
  ResourceLoadRequest r = request("raw", "r3", &target, record_load, &record);
  r.context = &context;
  loader.post(r);
  ResourceLoadRequest answer;
  ASSERT_TRUE(loader.pop_answer(answer));
  EXPECT_EQ(record.name_id, IdString64("r3").id());
  EXPECT_EQ(record.name_text, "r3");
  EXPECT_EQ(record.archive_size, 103u);
  EXPECT_EQ(record.allocator, &target);
  EXPECT_EQ(record.context, &context);
  EXPECT_EQ(answer.context, &context);
  EXPECT_EQ(target.allocations(), 1u);
  target.deallocate(answer.result);
}

TEST_F(ResourceLoaderTest, HasAsksTheDatabaseWhichBundleModeLacks) {
  {
    ResourceLoader loader(registry, database.get(), allocator);
    EXPECT_TRUE(loader.has("raw", "r1"));
    EXPECT_FALSE(loader.has("raw", "missing"));
  }
  ResourceLoader loader(registry, nullptr, allocator);
  EXPECT_FATAL(loader.has("raw", "r1"), "Assertion failed: _database\n");
}

// Destroying the loader while it waits ends its thread at once; requests still queued behind
// the one it is on are dropped unanswered.
TEST_F(ResourceLoaderTest, ThreadEndsPromptlyOnShutdown) {
  {
    const u64 start = performance_counter();
    auto* loader = allocator.make_new<ResourceLoader>(registry, database.get(), allocator);
    const u32 id = loader->thread_id();
    EXPECT_TRUE(test::eventually([&] { return registry.thread_name(id) == "resource_loader"; }));
    allocator.make_delete(loader);
    // The thread waits for requests without a time limit: only the stop ends it.
    EXPECT_LT(counter_seconds(start, performance_counter()), 30.0);
    EXPECT_EQ(registry.thread_handle(id), invalid_thread_handle());
  }
  test::Gate second;
  auto* loader = allocator.make_new<ResourceLoader>(registry, database.get(), allocator);
  hold(*loader);
  for (int i = 0; i < 5; ++i)
    loader->post(request("gate", "g", &allocator, test::Gate::load, &second));
  // The gate opens once the destruction has begun: had it opened first, a thread that finished
  // the gate's load before the stop was asked for would rightly take the next request, whose
  // gate never opens.
  // Should the thread take the next request all the same, its gate opens later, so that the
  // test fails rather than hangs.
  const u64 start = performance_counter();
  std::atomic<bool> destroyed{false};
  std::thread opener([&] {
    sleep_milliseconds(200);
    gate.open.set();
    for (int i = 0; i < 600 && !destroyed.load(); ++i)
      sleep_milliseconds(50);
    second.open.set();
  });
  allocator.make_delete(loader);
  destroyed = true;
  opener.join();
  EXPECT_LT(counter_seconds(start, performance_counter()), 30.0);
  EXPECT_FALSE(second.entered.load());
}

// A bundle serves its records in order: a cancelled request still moves past its record, and
// what a load callback leaves unread is passed over, so each following request finds its own.
TEST_F(ResourceLoaderTest, BundleStreamStaysInStepThroughCancelsAndPartialReads) {
  std::vector<std::pair<std::string, std::string>> list;
  for (int i = 1; i <= 6; ++i)
    list.push_back({"raw", "r" + std::to_string(i)});
  data.write_bundle("packages/p", list);
  ResourceLoader loader(registry, database.get(), allocator);
  Bundle bundle(&data.bundle_fs, "packages/p", allocator);
  Vector<ResourcePair> pairs(allocator);
  bundle.open(pairs);
  ASSERT_EQ(pairs.size(), 6u);

  CallbackRecord record;
  hold(loader);
  for (int i = 1; i <= 6; ++i) {
    const IdString64 name(pairs[i - 1].name);
    loader.post(request("raw", name, &allocator, i == 4 ? record_load : nullptr, &record, &bundle));
  }
  loader.cancel("raw", pairs[1].name);
  loader.cancel("raw", pairs[2].name);
  gate.open.set();
  ResourceLoadRequest answer;
  ASSERT_TRUE(loader.pop_answer(answer));
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(loader.pop_answer(answer));
    EXPECT_EQ(answer.result == nullptr, i == 2 || i == 3) << i;
    if (i == 4) {
      EXPECT_EQ(record.archive_size, 104u);
    } else if (answer.result) {
      EXPECT_TRUE(test::same_bytes(bytes_of(answer.result, 100 + i), test::pattern_bytes(100 + i, i)));
    }
    allocator.deallocate(answer.result);
  }
  bundle.close();
}

// The text as a POSIX regular expression that matches only itself.
std::string literal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (strchr(".[]()*+?{}|^$\\", c))
      out += '\\';
    out += c;
  }
  return out;
}

// Fatal errors on the loader thread end the process (as they do in the program, where the error
// mode is never "throw"); none of them leaves a flush waiting for ever. Each report first names
// the resource being loaded and the file it comes from.
TEST_F(ResourceLoaderTest, FatalErrorsOnTheLoaderThreadEndTheProcessNamingWhatWasRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bundle whose one resource claims a megabyte that the stream does not hold.
  test::TempDirectory dir;
  FileSystem fs(String(dir.path().c_str()));
  const std::string file = test::ResourceData::bundle_name("packages/bad");
  {
    OutputArchive out(fs.open_output(file.c_str(), allocator, false), allocator);
    u32 sum = 0;
    {
      SharedPtr<OutputBuffer> contents(allocator.make_new<CompressedFileOutputBuffer>(out, allocator, &sum),
                                       allocator);
      OutputArchive archive(contents, allocator);
      const u64 type = IdString64("raw").id(), name = IdString64("r1").id();
      archive.write_value<u32>(1);
      archive.write_value(type);
      archive.write_value(name);
      archive.write_value(type);
      archive.write_value(name);
      archive.write_value<u32>(1);
      archive.write_value<u32>(0);
      archive.write_value<u32>(1 << 20);
    }
    out.write_value(sum);  // its checksum is whole: only its records are wrong
  }
  const auto run = [&](ResourceDatabase* db, const ResourceLoadRequest& r, bool open_bundle) {
    // This process ends at the fatal error without unwinding: the directories it made go then.
    std::vector<std::string> made = {data.data.path(), data.bundles.path(), dir.path()};
    set_error_exit_hook(
        [](void* paths) {
          for (const std::string& path : *static_cast<std::vector<std::string>*>(paths)) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
          }
        },
        &made);
    set_error_mode(ERROR_MODE_EXIT);
    ResourceLoader loader(registry, db, allocator);
    Bundle bundle(&fs, "packages/bad", allocator);
    Vector<ResourcePair> pairs(allocator);
    ResourceLoadRequest request = r;
    if (open_bundle) {
      bundle.open(pairs);
      request.bundle = &bundle;
    }
    loader.post(request);
    ResourceLoadRequest answer;
    loader.pop_answer(answer);
  };
  char numbered[NUMBERED_FILE_PATH_SIZE];
  numbered_file_path(database->find("raw", "r1"), numbered);
  const std::string loading = literal("error Crash While loading: raw r1\n");
  // The death test runs the test again in a new process, with directories of its own: their
  // names are not known here.
  const std::string from_file = "error Crash From file: /[^\n]*/" + literal(std::string(numbered) + "\n");
  const std::string from_bundle =
      "error Crash From bundle: /[^\n]*/" + literal(file + " of package packages/bad\n");
  const std::string error_in = "error Crash Error in [^\n]*\n ";
  // A resource whose bytes are not what its callback reads.
  const ResourceLoadFunction package_load = package_resource::load;
  EXPECT_EXIT(run(database.get(), request("raw", "r1", nullptr), false), ::testing::ExitedWithCode(255),
              from_file + loading + error_in +
                  literal("Assertion failed: request.allocator\nResourceLoader request has no allocator"));
  EXPECT_EXIT(run(database.get(), request("raw", "r1", &allocator, package_load), false),
              ::testing::ExitedWithCode(255),
              from_file + loading + error_in +
                  literal("Assertion failed: count <= archive.remaining() / 16\nCount exceeds the archive"));
  EXPECT_EXIT(run(nullptr, request("raw", "r1", &allocator), false), ::testing::ExitedWithCode(255),
              loading + error_in +
                  literal("Assertion failed: _database\nDatabase load attempted in bundled mode"));
  EXPECT_EXIT(run(nullptr, request("raw", "r1", &allocator), true), ::testing::ExitedWithCode(255),
              from_bundle + loading + error_in + literal("Corrupt bundle " + file + ": the variants run past the end"));
}

}  // namespace
}  // namespace tundra
