#include "foundation/resource/resource_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/error/error.h"
#include "tests/foundation/resource/resource_fixture.h"
#include "tests/support/log_capture.h"

namespace tundra {
namespace {

// The "counted" type: each resource is its compiled text with a NUL; every main-thread callback
// is logged as "<callback> <text>", and loads (on the loader thread) are counted.
struct Counted {
  std::mutex lock;
  std::vector<std::string> events;
  std::atomic<int> loads{0};
  // Loads report their data damaged.
  std::atomic<bool> refuse{false};
  ResourceManager* resolved_by = nullptr;
  std::vector<void*> contexts;

  void log(const std::string& e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  static const char* text(void* resource) { return resource ? static_cast<char*>(resource) : "null"; }

  static void* load(void* user, const IdString64*, InputArchive& archive, Allocator& a, void* context) {
    const u32 n = u32(archive.size());
    char* block = static_cast<char*>(a.allocate(n + 1, 4));
    archive.read(block, n);
    block[n] = 0;
    auto* self = static_cast<Counted*>(user);
    // Where the report returns, what was read comes back all the same.
    if (self->refuse)
      XERROR("Damaged counted %s", block);
    ++self->loads;
    std::lock_guard<std::mutex> guard(self->lock);
    self->contexts.push_back(context);
    return block;
  }
  static void unload(void* user, void* resource, Allocator& a, void* context) {
    auto* self = static_cast<Counted*>(user);
    self->log(std::string("unload ") + text(resource));
    {
      // Loads of the package's other resources may still run on the loader thread.
      std::lock_guard<std::mutex> guard(self->lock);
      self->contexts.push_back(context);
    }
    a.deallocate(resource);
  }
  static void online(void* user, void* resource) {
    static_cast<Counted*>(user)->log(std::string("online ") + text(resource));
  }
  static void offline(void* user, void* resource) {
    static_cast<Counted*>(user)->log(std::string("offline ") + text(resource));
  }
  static void resolve(void* user, void* resource, ResourceManager& m) {
    static_cast<Counted*>(user)->resolved_by = &m;
    static_cast<Counted*>(user)->log(std::string("resolve ") + text(resource));
  }
};

using Events = std::vector<std::string>;

class ResourceManagerTest : public test::ResourceTest {
protected:
  void start(bool bundle_mode = false) {
    ResourceTest::start(bundle_mode);
    manager->register_type("counted", {&counted, Counted::load, Counted::unload, Counted::online,
                                       Counted::offline, Counted::resolve});
  }

  // Opens the gate and lets its package go.
  void release_loader(ResourcePackage* gate_package) {
    gate.open.set();
    gate_package->flush();
    allocator.make_delete(gate_package);
  }

  void TearDown() override {
    target_holder.reset();
    ResourceTest::TearDown();
  }

  Counted counted;
  std::unique_ptr<TraceAllocator> target_holder{std::make_unique<TraceAllocator>("target", allocator)};
  TraceAllocator& target = *target_holder;
};

TEST_F(ResourceManagerTest, LoadFlushResolveAndUnloadCallTheTypesCallbacks) {
  start();
  manager->load("counted", "c1", nullptr, target);
  manager->load("counted", "c2", nullptr, target);
  EXPECT_FALSE(manager->is_online("counted", "c1"));
  manager->flush();
  EXPECT_EQ(counted.loads.load(), 2);
  EXPECT_EQ(counted.take(), (Events{"online c1", "online c2"}));
  EXPECT_STREQ(static_cast<char*>(manager->get("counted", "c2")), "c2");
  manager->resolve("counted", "c1");
  manager->resolve("counted", "c3");  // not online: resolved with null
  EXPECT_EQ(counted.resolved_by, manager.get());
  manager->unload("counted", "c1", target);
  EXPECT_EQ(counted.take(), (Events{"resolve c1", "resolve null", "offline c1", "unload c1"}));
  EXPECT_FALSE(manager->is_online("counted", "c1"));
  EXPECT_TRUE(manager->is_online("counted", "c2"));
  manager->unload("counted", "c2", target);
  EXPECT_EQ(target.allocations(), 0u);
}

// Without callbacks the resource is the compiled bytes in one block of the load's allocator,
// which unload gives back.
TEST_F(ResourceManagerTest, TypeWithoutCallbacksGetsTheRawBytes) {
  start();
  manager->load("raw", "r7", nullptr, target);
  manager->flush();
  void* r = manager->get("raw", "r7");
  EXPECT_EQ(std::string(static_cast<char*>(r), 107), test::pattern_bytes(107, 7));
  EXPECT_EQ(target.allocations(), 1u);
  manager->unload("raw", "r7", target);
  EXPECT_EQ(target.allocations(), 0u);
}

TEST_F(ResourceManagerTest, FatalErrors) {
  start();
  // What load would refuse is asked first, by its code: callers decide on it, never on its words.
  EXPECT_EQ(manager->load_refusal("raw", "r1"), LoadRefusal::NONE);
  EXPECT_EQ(manager->load_refusal("unknown", "r1"), LoadRefusal::UNKNOWN_TYPE);
  manager->load("raw", "r1", nullptr, allocator);
  EXPECT_EQ(manager->load_refusal("raw", "r1"), LoadRefusal::ALREADY_QUEUED);
  EXPECT_FATAL(manager->load("raw", "r1", nullptr, allocator), "Resource already queued raw r1");
  manager->flush();
  EXPECT_EQ(manager->load_refusal("raw", "r1"), LoadRefusal::ALREADY_LOADED);
  EXPECT_STREQ(load_refusal_text(LoadRefusal::ALREADY_LOADED), "already loaded");
  EXPECT_EQ(load_refusal_text(LoadRefusal::NONE), nullptr);
  EXPECT_FATAL(manager->load("raw", "r1", nullptr, allocator), "Resource already loaded raw r1");
  EXPECT_FATAL(manager->load("unknown", "r1", nullptr, allocator), "Don't know how to load unknown");
  EXPECT_FATAL(manager->cancel_load("unknown", "r1"), "Don't know how to load unknown");
  EXPECT_FATAL(manager->lookup("unknown", "r1"), "Assertion failed: it != end()\n");
  EXPECT_FATAL(manager->get("raw", "r2"), "Resource not loaded: raw r2");
  EXPECT_FATAL(manager->unload("raw", "r2", allocator), "Resource not loaded raw r2");
  EXPECT_FATAL(manager->register_type("raw", {}), "Assertion failed: !_types.has(type)\n");
  EXPECT_FATAL(manager->autoload("raw", "r2"), "Assertion failed: _autoload_enabled\n");
  Vector<ReloadEntry> list(allocator);
  EXPECT_FATAL(manager->reload(IdString64(), "r2", list), "Assertion failed: type.id() != 0\n");
  manager->unload("raw", "r1", allocator);
}

TEST_F(ResourceManagerTest, LookupOfAnAbsentNameIsNull) {
  start();
  EXPECT_EQ(manager->lookup("raw", "r1"), nullptr);
  EXPECT_FALSE(manager->is_online("raw", "r1"));
  EXPECT_FALSE(manager->can_get("raw", "r1"));
  // The looked-up name holds null, which is not "loaded".
  manager->load("raw", "r1", nullptr, allocator);
  manager->flush();
  EXPECT_TRUE(manager->can_get("raw", "r1"));
  manager->unload("raw", "r1", allocator);
}

// A load cancelled before the loader reached it comes back null: absent, no longer queued, and
// so loadable again.
TEST_F(ResourceManagerTest, CancelledLoadLeavesTheResourceAbsent) {
  start();
  ResourcePackage* gate_package = hold_loader();
  manager->load("counted", "c1", nullptr, allocator);
  manager->cancel_load("counted", "c1");
  manager->update();
  release_loader(gate_package);
  EXPECT_FALSE(manager->is_online("counted", "c1"));
  EXPECT_EQ(counted.loads.load(), 0);
  manager->flush();
  EXPECT_EQ(counted.take(), std::vector<std::string>{});  // the cancelled load reached no callback
  manager->load("counted", "c1", nullptr, allocator);
  manager->flush();
  EXPECT_TRUE(manager->is_online("counted", "c1"));
  EXPECT_EQ(counted.take(), std::vector<std::string>{"online c1"});
  manager->unload("counted", "c1", allocator);
}

TEST_F(ResourceManagerTest, UpdateTakesOnlyWhatIsReady) {
  start();
  ResourcePackage* gate_package = hold_loader();
  manager->load("raw", "r3", nullptr, allocator);
  manager->update();  // returns although nothing is ready
  EXPECT_FALSE(manager->is_online("raw", "r3"));
  gate.open.set();
  EXPECT_TRUE(test::eventually([&] {
    manager->update();
    return manager->is_online("raw", "r3");
  }));
  manager->unload("raw", "r3", allocator);
  release_loader(gate_package);
}

TEST_F(ResourceManagerTest, SetReplacesTheOnlineResource) {
  start();
  manager->load("counted", "c1", nullptr, allocator);
  manager->flush();
  char* replacement = static_cast<char*>(allocator.allocate(3, 4));
  memcpy(replacement, "c9", 3);
  manager->set("counted", "c1", allocator, replacement);
  EXPECT_EQ(manager->get("counted", "c1"), replacement);
  manager->unload("counted", "c1", allocator);
  EXPECT_EQ(counted.take(), (Events{"online c1", "offline c1", "unload c1", "offline c9", "unload c9"}));
}

struct Provider {
  int acquired = 0, released = 0;
  static void* acquire(void* owner) {
    auto* p = static_cast<Provider*>(owner);
    return reinterpret_cast<void*>(uintptr_t(++p->acquired));
  }
  static void release(void* owner, void*) { ++static_cast<Provider*>(owner)->released; }
};

TEST_F(ResourceManagerTest, ContextProviderServesLoadsAndUnloads) {
  start();
  Provider provider;
  manager->set_context_provider(&provider, Provider::acquire, Provider::release);
  manager->load("counted", "c1", nullptr, allocator);
  manager->load("counted", "c2", nullptr, allocator);
  manager->flush();
  EXPECT_EQ(provider.acquired, 2);
  EXPECT_EQ(provider.released, 2);
  manager->unload("counted", "c1", allocator);
  EXPECT_EQ(counted.contexts, (std::vector<void*>{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2),
                                                  reinterpret_cast<void*>(3)}));
  EXPECT_EQ(provider.released, 3);
  manager->set_context_provider(nullptr, nullptr, nullptr);
  manager->unload("counted", "c2", allocator);
  EXPECT_EQ(counted.contexts.back(), nullptr);
}

// Autoload: get loads an absent resource at once into the autoload allocator; reload with an
// empty name replaces every autoloaded resource of the type, and destroy_reloaded frees the old.
TEST_F(ResourceManagerTest, AutoloadGetAndReload) {
  start();
  manager->set_autoload_enabled(true);
  EXPECT_TRUE(manager->can_get("counted", "c1"));
  EXPECT_FALSE(manager->can_get("counted", "missing"));
  void* c1 = manager->get("counted", "c1");
  void* c2 = manager->autoload("counted", "c2");
  manager->autoload("raw", "r4");
  EXPECT_STREQ(static_cast<char*>(c1), "c1");
  // Three resources and the list of autoloaded pairs.
  TraceAllocator& autoloaded = manager->autoload_allocator();
  EXPECT_EQ(autoloaded.allocations(), 3u + 1);
  EXPECT_FATAL(manager->autoload("counted", "c1"), "Resource already loaded counted c1");
  EXPECT_EQ(counted.take(), (Events{"online c1", "resolve c1", "online c2", "resolve c2"}));

  Vector<ReloadEntry> list(allocator);
  manager->reload("counted", IdString64(), list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].old_resource, c1);
  EXPECT_EQ(list[1].old_resource, c2);
  EXPECT_EQ(list[0].owner, nullptr);
  EXPECT_NE(manager->get("counted", "c1"), c1);
  // Every autoloaded resource is resolved again, whatever its type.
  EXPECT_EQ(counted.take(), (Events{"online c1", "online c2", "resolve c1", "resolve c2"}));
  EXPECT_EQ(autoloaded.allocations(), 5u + 1);
  manager->destroy_reloaded(list);
  EXPECT_EQ(list[0].old_resource, nullptr);
  EXPECT_EQ(autoloaded.allocations(), 3u + 1);
  manager->destroy_reloaded(list);  // cleared entries free nothing twice
  EXPECT_EQ(counted.take(), (Events{"unload c1", "unload c2"}));

  list.clear();
  manager->reload("counted", "c2", list);
  EXPECT_EQ(list.size(), 1u);
  manager->destroy_reloaded(list);
  manager->unload_autoloaded();
  EXPECT_EQ(autoloaded.allocations(), 0u);
  EXPECT_FALSE(manager->is_online("counted", "c1"));
  EXPECT_EQ(manager->autoloaded().size(), 0u);
}

// A reload's load is checked: one that reports its data damaged brings nothing online (what it
// made is unloaded), the old resource is back before anything resolves, and the reason names the
// file; the next good reload applies.
TEST_F(ResourceManagerTest, ARefusedReloadKeepsTheOldResourceAndNamesTheFile) {
  start();
  manager->set_autoload_enabled(true);
  void* c1 = manager->get("counted", "c1");
  counted.take();
  counted.refuse = true;
  Vector<ReloadEntry> list(allocator);
  manager->reload("counted", "c1", list);
  counted.refuse = false;
  EXPECT_EQ(manager->lookup("counted", "c1"), c1);
  EXPECT_EQ(counted.take(), (Events{"unload c1", "resolve c1"}));
  String reason(allocator);
  ASSERT_TRUE(manager->take_refusal(reason));
  const std::string text = reason.c_str();
  EXPECT_EQ(text.find('/'), 0u) << text;
  EXPECT_NE(text.find(": Damaged counted c1"), std::string::npos) << text;
  EXPECT_FALSE(manager->take_refusal(reason));
  // Nothing is left to free: the old resource is online again.
  manager->destroy_reloaded(list);
  EXPECT_EQ(manager->lookup("counted", "c1"), c1);
  EXPECT_EQ(counted.take(), Events{});

  list.clear();
  manager->reload("counted", "c1", list);
  EXPECT_FALSE(manager->take_refusal(reason));
  EXPECT_NE(manager->lookup("counted", "c1"), c1);
  manager->destroy_reloaded(list);
  manager->unload_autoloaded();
  EXPECT_EQ(manager->autoload_allocator().allocations(), 0u);
}

// A package whose loads are checked (a script's) serves nothing of data that is damaged: the
// flush or the poll that learns of it gives back what came online, unresolved, and leaves the
// package unloaded with the first refusal naming the file. A reload's refusals are kept apart.
// Whole data then loads.
TEST_F(ResourceManagerTest, ACheckedPackageWhoseDataIsDamagedServesNothing) {
  start();
  const auto& list = test::SharedResourceData::boot_list();
  for (const bool by_flush : {true, false}) {
    SCOPED_TRACE(by_flush ? "flush" : "has_loaded");
    ResourcePackage* p = make_package("packages/boot", list);
    p->set_checked(true);
    counted.refuse = true;
    p->load();
    if (by_flush)
      p->flush();
    else
      EXPECT_TRUE(test::eventually([&] { return p->state() == ResourcePackage::UNLOADED || (p->has_loaded(), false); }));
    counted.refuse = false;
    EXPECT_EQ(p->state(), ResourcePackage::UNLOADED);
    ASSERT_NE(p->refusal(), nullptr);
    const std::string text = p->refusal();
    EXPECT_EQ(text.find('/'), 0u) << text;
    EXPECT_NE(text.find(": Damaged counted c1"), std::string::npos) << text;
    for (const auto& [type, name] : list)
      EXPECT_FALSE(manager->is_online(IdString64(type.c_str()), IdString64(name.c_str()))) << type << " " << name;
    for (const std::string& e : counted.take())
      EXPECT_EQ(e.rfind("unload ", 0), 0u) << e;
    String reason(allocator);
    EXPECT_FALSE(manager->take_refusal(reason));
    allocator.make_delete(p);
  }
  ResourcePackage* p = make_package("packages/boot", list);
  p->set_checked(true);
  p->load();
  p->flush();
  EXPECT_EQ(p->state(), ResourcePackage::FLUSHED);
  EXPECT_EQ(p->refusal(), nullptr);
  allocator.make_delete(p);
}

// An autoload is checked as a package's loads are: data found damaged is logged with its report,
// never served, and can_get answers false; once good, the same name loads.
TEST_F(ResourceManagerTest, AnAutoloadOfDamagedDataIsRefused) {
  start();
  test::LogCapture log;
  manager->set_autoload_enabled(true);
  counted.refuse = true;
  EXPECT_FALSE(manager->can_get("counted", "c1"));
  counted.refuse = false;
  EXPECT_EQ(manager->lookup("counted", "c1"), nullptr);
  EXPECT_EQ(manager->autoloaded().size(), 0u);
  const std::string text = log.text();
  EXPECT_NE(text.find("error [ResourceManager] Cannot autoload counted c1: "), std::string::npos) << text;
  EXPECT_NE(text.find("Damaged counted"), std::string::npos) << text;
  EXPECT_TRUE(manager->can_get("counted", "c1"));
  EXPECT_STREQ(static_cast<const char*>(manager->get("counted", "c1")), "c1");
  manager->unload_autoloaded();
}

// Running from bundles there is no database: autoload and reload are refused with a logged
// message, not a fatal error, and can_get reports only what is online.
TEST_F(ResourceManagerTest, BundleModeRefusesAutoloadAndReload) {
  start(true);
  test::LogCapture log;
  manager->set_autoload_enabled(true);
  EXPECT_FALSE(manager->can_get("counted", "c1"));
  EXPECT_EQ(manager->autoload("counted", "c1"), nullptr);
  EXPECT_FATAL(manager->get("counted", "c1"), "Resource not loaded: counted c1");
  Vector<ReloadEntry> list(allocator);
  manager->reload("counted", IdString64(), list);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(manager->autoloaded().size(), 0u);
  const std::string text = log.text();
  EXPECT_NE(text.find("error [ResourceManager] Cannot autoload counted c1: running from bundles, "
                      "there is no database\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("error [ResourceManager] Cannot reload counted : running from bundles"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tundra
