/*
 * Turns module names into indices and indices into kernels through a DllRepository, then runs one
 * kernel over a Workload on a small pool. The other tests feed it names that do not load, more
 * names than its table holds, and a module without the kernel export, which ends in the same
 * message as a missing file.
 */
#include "foundation/thread/dll_repository.h"

#include <string>
#include <vector>

#include "foundation/thread/job_manager.h"
#include "foundation/thread/thread_pool.h"
#include "tests/foundation/thread/thread_fixture.h"

namespace tundra {
namespace {

using DllRepositoryTest = test::ThreadTest;

TEST_F(DllRepositoryTest, TheTestModuleLoadsOnceByNameAndItsKernelRunsInAWorkload) {
  DllRepository repository;
  const u32 index = repository.index("job_scale_test");
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(repository.index("job_scale_test"), 0u);
  const WorkloadKernel kernel = repository.kernel(index);
  ASSERT_NE(kernel, nullptr);

  ThreadPool pool(2, registry, profiler);
  pool.add_thread(u32(current_thread_id()));
  JobManager jobs(pool);
  constexpr u32 N = 1000;
  std::vector<u32> in(N), out(N, 0);
  for (u32 i = 0; i < N; ++i)
    in[i] = i;
  u32 factor = 3;
  Workload w("scale_test_job", 0);
  w.set_count(N);
  w.set_kernel(kernel);
  // Item i becomes 3 * i + 1, so item 999 must read 2998; the factor has stride 0 because the
  // items share it.
  w.streams().set_input(0, {in.data(), N, 4});
  w.streams().set_input(2, {&factor, 1, 0});
  w.streams().set_output(1, {out.data(), N, 4});
  jobs.wait(jobs.run(w));
  for (u32 i = 0; i < N; ++i)
    ASSERT_EQ(out[i], 3 * i + 1) << i;
}

TEST_F(DllRepositoryTest, MissingModulesAndTooManyNamesAreFatal) {
  DllRepository repository;
  EXPECT_FATAL(repository.index("job_missing"), "Could not load job job_missing_linux_dev.so");
  // The name stays registered without a kernel.
  EXPECT_EQ(repository.index("job_missing"), 0u);
  EXPECT_FATAL(repository.kernel(0), "Assertion failed: _job_functions[i] != 0\n");
  std::vector<std::string> names;
  for (int i = 1; i < 21; ++i)
    names.push_back("job_missing_" + std::to_string(i));
  // job_missing holds index 0, so these 19 failing names take 1 to 19 and fill the table. After
  // that names[18] is still found at 19, while names[19] would need a 21st slot.
  for (int i = 1; i < 20; ++i)
    EXPECT_FATAL(repository.index(names[i - 1].c_str()),
                 "Could not load job " + names[i - 1] + "_linux_dev.so");
  EXPECT_EQ(repository.index(names[18].c_str()), 19u);
  EXPECT_FATAL(repository.index(names[19].c_str()),
               "Assertion failed: _num_jobs < MAX_JOBS\nToo many job references");
  EXPECT_FATAL(repository.kernel(20), "Assertion failed: i < _num_jobs\n");
}

TEST_F(DllRepositoryTest, AModuleWithoutTheKernelIsFatal) {
  DllRepository repository;
  EXPECT_FATAL(repository.index("job_no_kernel"), "Could not load job job_no_kernel_linux_dev.so");
}

}  // namespace
}  // namespace tundra
