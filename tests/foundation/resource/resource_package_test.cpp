#include "foundation/resource/resource_package.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "foundation/io/memory_buffers.h"
#include "platform/os/clock.h"
#include "tests/foundation/resource/resource_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace resource_package_test {
namespace {

// "counted": the compiled bytes in a block of the load's allocator, with every load and unload
// counted.
struct Counted {
  std::atomic<int> loads{0};
  int unloads = 0;

  static void* load(void* user, const IdString64*, InputArchive& archive, Allocator& a, void*) {
    ++static_cast<Counted*>(user)->loads;
    const u32 n = u32(archive.size());
    void* block = a.allocate(n + 1, 4);
    archive.read(block, n);
    return block;
  }
  static void unload(void* user, void* resource, Allocator& a, void*) {
    ++static_cast<Counted*>(user)->unloads;
    a.deallocate(resource);
  }
};

using test::SharedResourceData;

class ResourcePackageTest : public test::ResourceTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override { start(GetParam()); }

  void start(bool bundle_mode) {
    ResourceTest::start(bundle_mode);
    manager->register_type("counted", {&counted, Counted::load, Counted::unload});
  }

  bool bundle_mode() const { return GetParam(); }
  // What an unloaded package still holds: its Bundle object, until it is destroyed.
  u32 resident() const { return bundle_mode() ? 1 : 0; }

  ResourcePackage* boot() { return make_package("packages/boot", SharedResourceData::boot_list()); }

  // Opens the gate a while after the caller goes on to block on the loader.
  std::thread open_gate_later() {
    return std::thread([this] {
      sleep_milliseconds(100);
      gate.open.set();
    });
  }

  Counted counted;
};

INSTANTIATE_TEST_SUITE_P(Modes, ResourcePackageTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Bundle" : "Exploded";
                         });

// The program's boot sequence: in exploded mode the "package" resource is loaded through the
// manager and its pairs added; in bundle mode the bundle lists them.
TEST_P(ResourcePackageTest, BootPackageLoadsFlushesAndUnloadsWithoutLeaks) {
  const IdString64 boot_name("packages/boot");
  auto* p = allocator.make_new<ResourcePackage>(allocator, *manager);
  if (bundle_mode()) {
    p->use_bundle(&data.bundle_fs, boot_name);
  } else {
    manager->load("package", boot_name, nullptr, allocator);
    manager->flush();
    auto* list = static_cast<Vector<ResourcePair>*>(manager->get("package", boot_name));
    for (const ResourcePair& pair : *list)
      p->add(pair.type, pair.name);
  }
  ASSERT_EQ(p->resources().size(), SharedResourceData::boot_list().size());
  EXPECT_EQ(p->resources()[1], (ResourcePair{"raw", "r1"}));
  EXPECT_EQ(p->state(), ResourcePackage::CREATED);
  p->load();
  EXPECT_EQ(p->state(), ResourcePackage::QUEUED);
  p->flush();
  EXPECT_EQ(p->state(), ResourcePackage::FLUSHED);
  EXPECT_TRUE(p->has_loaded());
  if (bundle_mode()) {
    EXPECT_FALSE(p->bundle()->is_open());
  }

  EXPECT_EQ(std::string(static_cast<char*>(manager->get("counted", "c2")), 2), "c2");
  EXPECT_EQ(std::string(static_cast<char*>(manager->get("raw", "r2")), 102), test::pattern_bytes(102, 2));
  EXPECT_GT(p->allocations(), 0u);
  p->unload();
  EXPECT_EQ(p->state(), ResourcePackage::UNLOADED);
  EXPECT_EQ(p->allocations(), resident());
  EXPECT_FALSE(manager->is_online("raw", "r2"));
  EXPECT_EQ(counted.unloads, 2);
  allocator.make_delete(p);
  if (!bundle_mode())
    manager->unload("package", boot_name, allocator);
}

// A package whose resources another loaded already shares them: it loads nothing (from a bundle
// it reads past their records), and neither reloads nor unloads them; they stay with the first,
// which unloads them.
TEST_P(ResourcePackageTest, APackageSharesWhatAnotherLoadedAndLeavesItToIt) {
  ResourcePackage* first = boot();
  first->load();
  first->flush();
  ResourcePackage* second = boot();
  second->load();
  EXPECT_TRUE(second->has_loaded());
  second->flush();
  EXPECT_EQ(second->state(), ResourcePackage::FLUSHED);
  for (u32 i = 0; i < second->resources().size(); ++i) {
    EXPECT_TRUE(first->owns(i));
    EXPECT_FALSE(second->owns(i));
    EXPECT_TRUE(second->shares(second->resources()[i]));
  }
  EXPECT_EQ(second->allocations(), resident());
  if (!bundle_mode()) {
    Vector<ReloadEntry> list(allocator);
    second->reload("raw", IdString64(""), list);
    EXPECT_TRUE(list.empty());
  }
  allocator.make_delete(second);
  EXPECT_TRUE(manager->is_online("raw", "r2"));
  EXPECT_EQ(counted.unloads, 0);
  first->unload();
  EXPECT_FALSE(manager->is_online("raw", "r2"));
  EXPECT_EQ(counted.unloads, 2);
  allocator.make_delete(first);
}

// The last pair online means every pair is: requests are answered in order.
TEST_P(ResourcePackageTest, ThousandResourcePackagePolledWithHasLoaded) {
  ResourcePackage* p = make_package("packages/many", SharedResourceData::many_list());
  ASSERT_EQ(p->resources().size(), 1000u);
  p->load();
  u32 polls = 0;
  while (!p->has_loaded()) {
    ++polls;
    sleep_milliseconds(1);
  }
  EXPECT_EQ(p->state(), ResourcePackage::LOADED);
  for (const ResourcePair& pair : p->resources())
    ASSERT_TRUE(manager->is_online(pair.type, pair.name));
  const int* m999 = static_cast<int*>(manager->get("many", "m999"));
  EXPECT_EQ(*m999, 999);
  p->flush();
  allocator.make_delete(p);  // a flushed package is unloaded first
  EXPECT_FALSE(manager->is_online("many", "m0"));
}

// Unloading a package that is still loading cancels what the loader has not reached and unloads
// what came online; the package is then destroyed without leak. Run under TSan too.
TEST_P(ResourcePackageTest, UnloadingAQueuedPackageThousandTimes) {
  for (int i = 0; i < 1000; ++i) {
    ResourcePackage* p = boot();
    p->load();
    if (i % 3 == 1)
      p->has_loaded();
    p->unload();
    ASSERT_EQ(p->state(), ResourcePackage::UNLOADED);
    EXPECT_EQ(p->allocations(), resident()) << i;
    allocator.make_delete(p);
  }
  for (const auto& [type, name] : SharedResourceData::boot_list())
    EXPECT_FALSE(manager->is_online(type.c_str(), name.c_str()));
  EXPECT_EQ(counted.loads.load(), counted.unloads);
  // The loader is still in step: a fresh package loads whole.
  ResourcePackage* p = boot();
  p->load();
  p->flush();
  EXPECT_TRUE(manager->is_online("counted", "c2"));
  allocator.make_delete(p);
}

TEST_P(ResourcePackageTest, UnloadOfAPackageTheLoaderHasNotReachedUnloadsNothing) {
  ResourcePackage* gate_package = hold_loader();
  ResourcePackage* p = boot();
  p->load();
  std::thread opener = open_gate_later();
  p->unload();
  opener.join();
  EXPECT_EQ(counted.loads.load(), 0);
  EXPECT_EQ(counted.unloads, 0);
  EXPECT_EQ(p->state(), ResourcePackage::UNLOADED);
  allocator.make_delete(p);
  gate_package->unload();
  allocator.make_delete(gate_package);
}

// With autoload enabled the database "has" every resource long before it is loaded: the package
// must still wait for its resources to come online, and an unload after a cancellation must
// unload only what is online.
TEST_P(ResourcePackageTest, AutoloadNeitherHurriesHasLoadedNorBreaksUnload) {
  manager->set_autoload_enabled(true);
  ResourcePackage* gate_package = hold_loader();
  ResourcePackage* p = boot();
  p->load();
  EXPECT_FALSE(p->has_loaded());
  std::thread opener = open_gate_later();
  p->unload();
  opener.join();
  EXPECT_EQ(counted.unloads, 0);
  allocator.make_delete(p);

  p = boot();
  p->load();
  EXPECT_TRUE(test::eventually([&] { return p->has_loaded(); }));
  EXPECT_TRUE(manager->is_online("raw", "empty"));
  p->flush();
  allocator.make_delete(p);
  gate_package->unload();
  allocator.make_delete(gate_package);
}

TEST_P(ResourcePackageTest, ReloadSwapsThePackagesResourcesOfAType) {
  ResourcePackage* p = boot();
  ResourcePackage* idle = boot();  // CREATED: left alone by the list operations
  p->load();
  p->flush();
  void* c1 = manager->get("counted", "c1");
  void* c2 = manager->get("counted", "c2");
  Vector<ResourcePackage*> packages(allocator);
  packages.push_back(idle);
  packages.push_back(p);
  Vector<ReloadEntry> list(allocator);
  test::LogCapture log;
  reload_resources(packages, "counted", IdString64(), list);
  if (bundle_mode()) {
    // No database to reload from: refused, said in the log, nothing changed.
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(manager->get("counted", "c1"), c1);
    EXPECT_NE(log.text().find("Cannot reload counted : running from bundles"), std::string::npos);
  } else {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].old_resource, c1);
    EXPECT_EQ(list[1].old_resource, c2);
    EXPECT_EQ(list[0].owner, p);
    EXPECT_NE(manager->get("counted", "c1"), c1);
    EXPECT_EQ(counted.loads.load(), 4);
    // Entries of other owners are left alone.
    list.push_back({"counted", "x", &list, idle});
    release_reloaded_resources(packages, list);
    EXPECT_EQ(counted.unloads, 2);
    EXPECT_EQ(list[0].old_resource, nullptr);
    EXPECT_EQ(list[0].owner, nullptr);
    EXPECT_EQ(list[2].owner, idle);

    list.clear();
    p->reload("counted", "c2", list);
    EXPECT_EQ(list.size(), 1u);
    p->release_reloaded(list);
  }
  allocator.make_delete(idle);
  allocator.make_delete(p);
}

TEST_P(ResourcePackageTest, EmptyPackageOnlyChangesState) {
  auto* p = allocator.make_new<ResourcePackage>(allocator, *manager);
  p->load();
  EXPECT_TRUE(p->has_loaded());
  EXPECT_EQ(p->state(), ResourcePackage::LOADED);
  p->flush();
  p->unload();
  EXPECT_EQ(p->state(), ResourcePackage::UNLOADED);
  allocator.make_delete(p);
}

TEST_P(ResourcePackageTest, CallsInTheWrongStateAreFatal) {
  const std::string created = "Assertion failed: _state == CREATED\n";
  const std::string flushed = "Assertion failed: _state == FLUSHED\n";
  const std::string loading = "Assertion failed: _state == QUEUED || _state == LOADED\n";
  Vector<ReloadEntry> list(allocator);
  ResourcePackage* p = boot();
  EXPECT_FATAL(p->flush(), loading);
  EXPECT_FATAL(p->has_loaded(), "Assertion failed: _state == QUEUED || _state == LOADED || _state == FLUSHED\n");
  EXPECT_FATAL(p->unload(), flushed);
  EXPECT_FATAL(p->reload("counted", IdString64(), list), flushed);
  EXPECT_FATAL(p->release_reloaded(list), flushed);
  if (bundle_mode()) {
    EXPECT_FATAL(p->use_bundle(&data.bundle_fs, "packages/boot"), "Assertion failed: _bundle == 0\n");
  }
  p->load();
  EXPECT_FATAL(p->add("raw", "r3"), created);
  EXPECT_FATAL(p->load(), created);
  EXPECT_FATAL(p->use_bundle(&data.bundle_fs, "packages/boot"), created);
  p->flush();
  EXPECT_FATAL(p->flush(), loading);
  EXPECT_FATAL(p->reload(IdString64(), "c1", list), "Assertion failed: type.id() != 0\n");
  p->unload();
  EXPECT_FATAL(p->unload(), flushed);
  allocator.make_delete(p);

  // A package still loading cannot be destroyed (this one has nothing in flight).
  alignas(ResourcePackage) unsigned char storage[sizeof(ResourcePackage)];
  auto* queued = new (storage) ResourcePackage(allocator, *manager);
  queued->load();
  EXPECT_FATAL(queued->~ResourcePackage(),
               "Assertion failed: _state == CREATED || _state == FLUSHED || _state == UNLOADED\n");
}

TEST_P(ResourcePackageTest, APackageDestroyedBeforeLoadingClosesItsBundle) {
  ResourcePackage* p = boot();
  if (bundle_mode()) {
    EXPECT_TRUE(p->bundle()->is_open());
  }
  allocator.make_delete(p);
}

class PackageResourceTest : public test::TracedTest {};

TEST_F(PackageResourceTest, ReadsTheListAndRejectsCountsPastItsData) {
  const std::string bytes = test::ResourceData::package_bytes({{"raw", "a"}, {"unit", "b/c"}});
  {
    InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(bytes.data(), u32(bytes.size())),
                                           allocator),
                    allocator);
    auto* list = static_cast<Vector<ResourcePair>*>(package_resource::load(nullptr, nullptr, in, allocator, nullptr));
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1], (ResourcePair{"unit", "b/c"}));
    EXPECT_EQ((*list)[1].name.text(), nullptr);
    package_resource::unload(nullptr, list, allocator, nullptr);
  }
  // The count says three pairs; the data holds two.
  std::string lying = bytes;
  lying[0] = 3;
  InputArchive in(SharedPtr<InputBuffer>(allocator.make_new<MemoryInputBuffer>(lying.data(), u32(lying.size())),
                                         allocator),
                  allocator);
  EXPECT_FATAL(package_resource::load(nullptr, nullptr, in, allocator, nullptr),
               "Assertion failed: count <= archive.remaining() / 16\nCount exceeds the archive");
}

}  // namespace
}  // namespace resource_package_test
}  // namespace tundra
