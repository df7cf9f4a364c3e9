#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/io/archive.h"
#include "foundation/resource/exploded_database.h"
#include "foundation/resource/resource_loader.h"
#include "foundation/resource/resource_manager.h"
#include "foundation/resource/resource_package.h"
#include "foundation/thread/thread_registry.h"
#include "platform/os/event.h"
#include "tests/foundation/resource/resource_data.h"
#include "tests/support/eventually.h"
#include "tests/support/traced_test.h"

namespace tundra::test {

// Holds the loader thread inside its load callback until opened, so that what is posted
// meanwhile stays queued. Its resource is the gate itself, which nobody frees.
struct Gate {
  Event open{Event::MANUAL_RESET};
  std::atomic<bool> entered{false};

  static void* load(void* user_data, const IdString64*, InputArchive&, Allocator&, void*) {
    Gate* gate = static_cast<Gate*>(user_data);
    gate->entered = true;
    gate->open.wait();
    return gate;
  }
  static void unload(void*, void*, Allocator&, void*) {}
};

// The compiled data every resource test reads, written once for the whole run:
//   "raw" r0 ... r19 (100 + i pattern bytes, starting at i) and "empty" (no bytes);
//   "counted" c1 ... c3 (the name's text);
//   "gate" g (one byte);
//   "many" m0 ... m999 (the 4-byte index);
//   "package" packages/boot, packages/many (every "many"), packages/gate (the gate),
//   each also as a bundle.
class SharedResourceData {
public:
  static const std::vector<std::pair<std::string, std::string>>& boot_list() {
    static const std::vector<std::pair<std::string, std::string>> list = {
        {"counted", "c1"}, {"raw", "r1"}, {"counted", "c2"}, {"raw", "r2"}, {"raw", "empty"}};
    return list;
  }
  static const std::vector<std::pair<std::string, std::string>>& gate_list() {
    static const std::vector<std::pair<std::string, std::string>> list = {{"gate", "g"}};
    return list;
  }
  static const std::vector<std::pair<std::string, std::string>>& many_list() {
    static std::vector<std::pair<std::string, std::string>> list;
    if (list.empty())
      for (int i = 0; i < 1000; ++i)
        list.push_back({"many", "m" + std::to_string(i)});
    return list;
  }

  static ResourceData& get() {
    static ResourceData* data = nullptr;
    if (!data) {
      ensure_thread_allocator();
      data = new ResourceData(*default_allocator());
      for (int i = 0; i < 20; ++i)
        data->add("raw", "r" + std::to_string(i), pattern_bytes(100 + i, i));
      data->add("raw", "empty", "");
      for (const char* c : {"c1", "c2", "c3"})
        data->add("counted", c, c);
      data->add("gate", "g", "g");
      for (int i = 0; i < 1000; ++i)
        data->add("many", "m" + std::to_string(i), std::string(reinterpret_cast<char*>(&i), 4));
      data->add("package", "packages/boot", ResourceData::package_bytes(boot_list()));
      data->add("package", "packages/many", ResourceData::package_bytes(many_list()));
      data->add("package", "packages/gate", ResourceData::package_bytes(gate_list()));
      data->write_database();
      data->write_bundle("packages/boot", boot_list());
      data->write_bundle("packages/many", many_list());
      data->write_bundle("packages/gate", gate_list());
      // Removed with its directories when the process ends.
      static std::unique_ptr<ResourceData> owner(data);
    }
    return *data;
  }
};

// A test allocator, the shared data, a thread registry and a gate; the database, loader and
// manager as a test makes them, all gone before the allocator is checked.
class ResourceTest : public TracedTest {
protected:
  void TearDown() override {
    manager.reset();
    loader.reset();
    database.reset();
    TracedTest::TearDown();
  }

  // Exploded mode reads the database of data_fs; bundle mode has none.
  void start(bool bundle_mode) {
    if (!bundle_mode)
      database = std::make_unique<ExplodedDatabase>(*data_fs, allocator);
    loader = std::make_unique<ResourceLoader>(registry, database.get(), allocator);
    manager = std::make_unique<ResourceManager>(*loader, allocator);
    manager->register_type("package", {nullptr, package_resource::load, package_resource::unload});
    manager->register_type("raw", {});
    manager->register_type("many", {});
    manager->register_type("gate", {&gate, Gate::load, Gate::unload});
  }

  // A package of the shared data's list: added pair by pair in exploded mode, read from the
  // package's bundle in bundle mode.
  ResourcePackage* make_package(const char* package,
                                const std::vector<std::pair<std::string, std::string>>& list) {
    auto* p = allocator.make_new<ResourcePackage>(allocator, *manager);
    if (!database) {
      p->use_bundle(bundle_fs, package);
    } else {
      for (const auto& [type, name] : list)
        p->add(IdString64(type.c_str()), IdString64(name.c_str()));
    }
    return p;
  }

  // Holds the loader thread in the gate package's one load until gate.open is set.
  ResourcePackage* hold_loader() {
    ResourcePackage* p = make_package("packages/gate", SharedResourceData::gate_list());
    p->load();
    EXPECT_TRUE(eventually([&] { return gate.entered.load(); }));
    return p;
  }

  ResourceData& data = SharedResourceData::get();
  // Where the data is read from: the shared data unless a test compiles its own.
  FileSystem* data_fs = &data.data_fs;
  FileSystem* bundle_fs = &data.bundle_fs;
  ThreadRegistry registry{"main"};
  Gate gate;
  std::unique_ptr<ExplodedDatabase> database;
  std::unique_ptr<ResourceLoader> loader;
  std::unique_ptr<ResourceManager> manager;
};

}  // namespace tundra::test
