/*
 * Checks how a render device merges the sort entries of several contexts into one ordered command
 * list, how it recycles contexts, and how render target templates turn into separate instances for
 * each swap chain. Contexts are filled, handed to the device together and then released back to
 * it. The target tests register templates through a resource context that is executed at once,
 * then look up the instance belonging to a swap chain. They register a parent before its
 * dependents, and delete a template only after its release has been executed.
 */
#include <algorithm>
#include <random>
#include <tuple>

#include "renderer_fixture.h"

namespace tundra::test {
namespace {

class RenderDeviceTest : public RendererTest {};

// The entries as a sorted list of (key, context, offset): the same for any correct sort.
std::vector<std::tuple<i64, RenderContext*, u32>> canonical(const SortEntry* first, const SortEntry* last) {
  std::vector<std::tuple<i64, RenderContext*, u32>> out;
  for (const SortEntry* e = first; e != last; ++e)
    out.emplace_back(e->key, e->context, e->offset);
  // Entries with equal keys may leave the device in either order, so context and then offset break
  // the tie here. Two lists with the same contents then compare equal element by element.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RenderDeviceTest, CommandListIsEveryEntrySortedBySignedKey) {
  Vector<SortEntry> out(allocator);
  // With a count of zero the context array may be null, and the result is an empty list.
  device->prepare_command_list(out, 0, nullptr);
  EXPECT_EQ(out.size(), 0u);

  // The fixed seed gives the same keys on every run, so a failing size and pattern can be
  // reproduced.
  std::mt19937_64 random(1234);
  RenderTarget target;
  // Sizes around the insertion-sort limit, and larger lists with many equal keys and ordered runs.
  const u32 sizes[] = {1, 2, 31, 32, 33, 64, 65, 500, 3000};
  for (u32 size : sizes) {
    for (u32 pattern = 0; pattern < 4; ++pattern) {
      SCOPED_TRACE(testing::Message() << "size " << size << " pattern " << pattern);
      RenderContext* contexts[3] = {device->alloc_context(), device->alloc_context(), device->alloc_context()};
      for (u32 i = 0; i < size; ++i) {
        u64 key = random();
        // Eight keys are possible: 0 to 3, with or without bit 63. That bit makes the key negative
        // when read as i64, so 2 with the bit set must come before a plain 0.
        if (pattern == 1)
          key = random() % 4 | (random() % 2) << 63;  // few distinct keys, signed and not
        else if (pattern == 2)
          key = i;  // already sorted
        else if (pattern == 3)
          key = u64(-i64(i));  // descending through zero
        // Dealing the entries out in turn makes neighbouring keys come from different contexts. At
        // size 1 two of the three contexts stay empty, and at size 2 one does.
        contexts[i % 3]->copy_resource(target.header(), target.header(), key, nullptr);
      }
      // The expected entries are copied out before the device builds its list, so they do not
      // depend on what that call does.
      std::vector<SortEntry> all;
      for (RenderContext* c : contexts)
        all.insert(all.end(), c->sort_entries().begin(), c->sort_entries().end());

      // The same output vector serves every round without being cleared here. The size check below
      // therefore also shows that old contents are replaced: at size 500, appending would give
      // 1000 entries on the second pattern.
      device->prepare_command_list(out, 3, contexts);
      ASSERT_EQ(out.size(), size);
      for (u32 i = 1; i < out.size(); ++i)
        ASSERT_LE(out[i - 1].key, out[i].key) << "at " << i;
      // Ordered keys and a matching size are not enough, since one entry could be lost and another
      // doubled. Comparing the canonical forms shows that exactly the written entries came out.
      EXPECT_EQ(canonical(out.begin(), out.end()), canonical(all.data(), all.data() + all.size()));
      for (RenderContext* c : contexts)
        device->release_context(c);
    }
  }
}

TEST_F(RenderDeviceTest, NegativeKeysSortFirst) {
  RenderContext* a = device->alloc_context();
  RenderContext* empty = device->alloc_context();
  RenderTarget target;
  a->copy_resource(target.header(), target.header(), 5, nullptr);
  // The shift binds tighter than the or, so this is 5 with the top bit set. Compared as unsigned
  // it would be the larger of the two keys; as i64 it is negative and belongs first.
  a->copy_resource(target.header(), target.header(), 5 | u64(1) << 63, nullptr);
  // The empty context stands first, so the merge has to step over a context without entries before
  // it reaches one that has some.
  RenderContext* contexts[] = {empty, a};
  Vector<SortEntry> out(allocator);
  device->prepare_command_list(out, 2, contexts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_LT(out[0].key, 0);
  EXPECT_EQ(out[1].key, 5);
  device->release_context(a);
  device->release_context(empty);
}

TEST_F(RenderDeviceTest, ContextsAreReusedWithoutAllocatingOnceWarm) {
  RenderTarget target;
  // One frame takes three contexts, writes 20 entries to each, dispatches them and gives them
  // back, which makes 60 commands.
  auto frame = [&] {
    RenderContext* c[3] = {device->alloc_context(), device->alloc_context(), device->alloc_context()};
    for (RenderContext* x : c)
      for (int i = 0; i < 20; ++i)
        x->copy_resource(target.header(), target.header(), i, nullptr);
    device->dispatch(3, c);
    for (RenderContext* x : c)
      device->release_context(x);
  };
  frame();
  // The first frame's commands are dropped so that the count at the end covers only the three
  // frames that follow: 3 * 60 = 180.
  device->commands.clear();
  device->commands.shrink_to_fit();
  // Read after the warm-up frame, which may allocate. From here the count must not move, so any
  // new allocation in acquiring, filling, dispatching or releasing a context fails the test.
  const u32 allocations = device->allocator().allocations();
  for (int i = 0; i < 3; ++i)
    frame();
  EXPECT_EQ(device->allocator().allocations(), allocations);
  EXPECT_EQ(device->commands.size(), 3u * 60);

  RenderContext* last = device->alloc_context();
  // Something is written before the release, so the checks below show that a reused context starts
  // out empty, in its entries as well as in its stream.
  last->copy_resource(target.header(), target.header(), 0, nullptr);
  device->release_context(last);
  RenderContext* again = device->alloc_context();
  EXPECT_EQ(again, last);  // the last released comes back first
  EXPECT_TRUE(again->sort_entries().empty());
  EXPECT_EQ(again->write_position(), again->start());
  device->release_context(again);
  // Nothing is expected of this call except that it accepts null and returns.
  device->release_resource_context(nullptr);
}

TEST_F(RenderDeviceTest, DispatchExecutesTheMessagesOfEachEntry) {
  RenderContext* c = device->alloc_context();
  RenderTarget target;
  // The scope becomes a single entry with key 1 that holds two messages, the render target and the
  // clear. The copy is written later but has key 0, so it is executed first, as commands[0].
  c->begin_state_scope(1);
  c->set_render_target(0, &target);
  c->clear(CLEAR_DEPTH);
  c->end_state_scope();
  c->copy_resource(target.header(), target.header(), 0, nullptr);
  device->dispatch(1, &c);
  ASSERT_EQ(device->commands.size(), 2u);
  EXPECT_EQ(device->commands[0].messages.size(), 1u);
  EXPECT_EQ(device->commands[0].messages[0].type, u32(render_command::COPY));
  ASSERT_EQ(device->commands[1].messages.size(), 2u);
  EXPECT_EQ(device->commands[1].messages[1].type, u32(render_command::CLEAR));
  device->release_context(c);
}

// The template belongs to the caller, who returns it with make_delete on the same allocator. One
// scale and one alignment serve both axes, and the size itself is left to the instances.
DependentRenderTarget* dependent(Allocator& a, RenderTarget* parent, f32 scale, u32 align) {
  DependentRenderTarget* d = a.make_new<DependentRenderTarget>();
  d->parent = parent;
  d->w_scale = d->h_scale = scale;
  d->width_align = d->height_align = align;
  return d;
}

class RenderTargetTest : public RendererTest {
protected:
  // Creates (or releases) the resources through one resource context, executed at once.
  void create(std::initializer_list<RenderResource*> resources, bool release = false) {
    // Executing the context before releasing it means that callers can inspect instances, or
    // delete released targets, as soon as this returns.
    RenderResourceContext* context = device->create_resource_context();
    for (RenderResource* r : resources)
      release ? context->release(*r) : context->alloc(*r);
    device->update_resources(1, &context);
    device->release_resource_context(context);
  }
  // A swap chain of -1 selects the device's current one.
  RenderTarget* instance(RenderTarget* t, i32 swap_chain = 0) { return device->render_target(t, swap_chain); }
};

TEST_F(RenderTargetTest, DependentSizesFollowTheirParentScaledAndAligned) {
  struct Case {
    f32 scale;
    u32 align;
    u32 width, height;
  };
  // The parent is 1279 by 720. Half the width is 639.5, which becomes 640, and is then raised to a
  // multiple of the alignment: 14 * 48 = 672, while 10 * 64 = 640 already fits. A quarter gives
  // 320, raised to 107 * 3 = 321. A scale of zero still yields one pixel.
  const Case cases[] = {{0.5f, 1, 640, 360}, {0.5f, 48, 672, 384}, {0.5f, 64, 640, 384}, {0.f, 1, 1, 1},
                        {1.f, 1, 1279, 720}, {0.25f, 3, 321, 180}};
  device->add_window(0, 1279, 720);
  RenderTarget* back_buffer = device->back_buffer();
  std::vector<DependentRenderTarget*> targets;
  for (const Case& c : cases)
    targets.push_back(dependent(allocator, back_buffer, c.scale, c.align));
  // A chain: half of a half, registered before the window exists for a second swap chain.
  DependentRenderTarget* quarter = dependent(allocator, targets[0], 0.5f, 1);
  quarter->image.format = texture_format::R16F;
  for (DependentRenderTarget* t : targets)
    create({t});
  create({quarter});

  for (u32 i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(i);
    const RenderTarget* t = instance(targets[i]);
    EXPECT_EQ(t->image.width, cases[i].width);
    EXPECT_EQ(t->image.height, cases[i].height);
    EXPECT_EQ(t->image.format, u32(texture_format::R8G8B8A8));  // UNKNOWN takes the parent's
    EXPECT_EQ(t->swap_chain, 0);
    EXPECT_NE(t->render_resource_handle, RenderResource::NOT_INITIALIZED);
    EXPECT_EQ(targets[i]->render_resource_handle, RenderResource::NOT_INITIALIZED);  // a template
  }
  // The size derives from the parent's instance, not from the back buffer directly: 640 by 360
  // halved is 320 by 180.
  EXPECT_EQ(instance(quarter)->image.width, 320u);
  EXPECT_EQ(instance(quarter)->image.height, 180u);
  EXPECT_EQ(instance(quarter)->image.format, u32(texture_format::R16F));

  // A second window instantiates every template for itself.
  device->add_window(1, 100, 50);
  // The chain is resolved again from the new window: 100 wide, then 50, then 25.
  EXPECT_EQ(instance(quarter, 1)->image.width, 25u);
  EXPECT_EQ(instance(quarter, 1)->swap_chain, 1);
  device->set_current_swap_chain(1);
  EXPECT_EQ(instance(quarter, -1), instance(quarter, 1));
  Vector<RenderTarget*> row(allocator);
  device->swap_chain_render_targets(row, 1);
  // Six targets, the quarter and the back buffer make eight.
  EXPECT_EQ(row.size(), targets.size() + 2);  // the back buffer among them

  // Dependents go before the targets they refer to, the reverse of their creation. Releasing a
  // template once releases its instances in both swap chains.
  create({quarter}, true);
  for (DependentRenderTarget* t : targets)
    create({t}, true);
  EXPECT_EQ(device->live.size(), 0u);  // every instance released once
  // The higher index goes first, because removing 0 would move swap chain 1 into its place.
  device->remove_window(1);
  device->remove_window(0);
  for (DependentRenderTarget* t : targets)
    allocator.make_delete(t);
  allocator.make_delete(quarter);
}

TEST_F(RenderTargetTest, RemovingASwapChainMovesTheLaterOnesDown) {
  device->add_window(0, 1279, 720);
  device->add_window(1, 800, 600);
  DependentRenderTarget* half = dependent(allocator, device->back_buffer(), 0.5f, 1);
  DependentRenderTarget* quarter = dependent(allocator, half, 0.5f, 1);
  create({half, quarter});
  // Swap chain 1 is 800 wide, so a quarter is 200. The same width is expected under index 0 after
  // the removal, which shows that the instance moved along with its row.
  EXPECT_EQ(instance(quarter, 1)->image.width, 200u);

  device->remove_window(0);
  EXPECT_EQ(device->swap_chain_count(), 1u);
  EXPECT_EQ(instance(quarter, 0)->image.width, 200u);
  EXPECT_EQ(instance(quarter, 0)->swap_chain, 0);
  // Resizing the moved swap chain resolves its dependent targets against its new row.
  device->resize_window(0, 1000, 500);
  // The new size runs through the whole chain: 1000 halves to 500 wide, and a height of 500 halves
  // to 250 and then 125.
  EXPECT_EQ(instance(half, 0)->image.width, 500u);
  EXPECT_EQ(instance(quarter, 0)->image.height, 125u);
  EXPECT_FATAL(instance(quarter, 1), "Assertion failed: row < _swap_chain_targets.size()\nno swap chain 1");

  create({quarter, half}, true);
  device->remove_window(0);
  EXPECT_EQ(device->live.size(), 0u);
  allocator.make_delete(half);
  allocator.make_delete(quarter);
}

TEST_F(RenderTargetTest, TemplateMisuseIsFatal) {
  device->add_window(0, 64, 64);
  RenderTarget* plain = allocator.make_new<RenderTarget>();
  plain->image.width = plain->image.height = 16;
  // A target has no instance to look up until a resource context has allocated it.
  EXPECT_FATAL(instance(plain), "Assertion failed: it != end()\n");
  create({plain});
  EXPECT_EQ(instance(plain)->image.width, 16u);
  EXPECT_EQ(instance(plain)->type, u32(RenderResource::RENDER_TARGET));
  RenderResourceContext* context = device->create_resource_context();
  // Registering the same target a second time is an error, as is unregistering one that was never
  // registered as a template, such as the back buffer below.
  EXPECT_FATAL(context->alloc(*plain), "Assertion failed: rit == _render_targets.end()\n");
  EXPECT_FATAL(device->unregister_render_target(device->back_buffer(), *context),
               "Assertion failed: rit != _render_targets.end()\n");
  device->release_resource_context(context);
  create({plain}, true);
  device->remove_window(0);
  allocator.make_delete(plain);
}

}  // namespace
}  // namespace tundra::test
