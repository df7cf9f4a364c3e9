#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "application/application.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/json.h"
#include "foundation/network/console_server.h"
#include "foundation/error/error.h"
#include "fuzz/support/fuzz_scratch.h"
#include "fuzz/support/fuzz_support.h"
#include "platform/os/clock.h"
#include "platform/os/debugger.h"
#include "platform/os/termination.h"

// The targets that run the Application on the sample: the sample compiled by the program, and the
// fatal errors reported while an input runs.
namespace tundra::fuzz {

// What a fuzzer that boots the Application sets up once: the headless drivers (the offscreen
// video driver, no rasteriser threads, SDL's dummy sound), the allocator set, and fatal reports
// that do not pause.
inline void set_up_headless() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("LP_NUM_THREADS", "0", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ensure_memory_globals();
  set_error_console_pause_seconds(0.0);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A compile run of the program from the sources into the data directory (and the bundle
// directory, when one is given), its output written to the log; its exit status. Nothing else on
// the machine makes it fail: a compile whose console port another program holds goes on without
// its console, and one that finds another compile at work on the data directory waits for it.
inline int compile(const char* program, const std::string& sources, const std::string& data, const std::string& log,
                   const std::string& bundles = "") {
  std::string command = std::string("\"") + program + "\" -compile -source-dir \"" + sources + "\" -data-dir \"" + data + "\"";
  if (!bundles.empty())
    command += " -bundle-dir \"" + bundles + "\"";
  command += " > \"" + log + "\" 2>&1";
  return std::system(command.c_str());
}

// The sample's sources compiled by the program into a folder of the scratch directory; its data
// directory.
inline std::string compile_sample(const char* name, const char* program, const char* sources) {
  const std::string folder = fresh_folder(name);
  const std::string data = folder + "/data", log = folder + "/compile.log";
  if (compile(program, sources, data, log, folder + "/bundles") != 0)
    finding("set-up", ("the sample did not compile: " + read_file(log)).c_str());
  return data;
}

// The fatal errors reported while an input runs, from whichever thread: the reporter counts every
// report it makes, and the lines it logs under "Crash" are gathered from the debugger output, where
// the log hands each line over in pieces (each thread's pieces are joined on that thread, so that
// lines of threads logging at once stay apart). While it lives it holds the debugger output.
class FatalReports {
public:
  FatalReports() : _seen(fatal_error_count()) { set_debugger_output_sink(&FatalReports::sink, this); }
  ~FatalReports() { set_debugger_output_sink(nullptr, nullptr); }
  FatalReports(const FatalReports&) = delete;
  FatalReports& operator=(const FatalReports&) = delete;

  // What the reports since the last call logged; when a report logged nothing (one raised while
  // its thread reported another reaches standard error only), a line that says so. Empty when
  // none came.
  std::string take() {
    const u64 count = fatal_error_count();
    std::string lines;
    // The count goes up before the report is logged: a report of another thread may be on its way.
    for (int wait = 0;; ++wait) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        lines += _text;
        _text.clear();
      }
      if (!lines.empty() || count == _seen || wait == 40)
        break;
      sleep_milliseconds(50);
    }
    if (lines.empty() && count != _seen)
      lines = "a fatal error whose report reached standard error only\n";
    _seen = count;
    return lines;
  }

  // A finding named by the step when a report came since the last look, unless TUNDRA_FUZZ_SKIP
  // names it.
  void check(const std::string& step) {
    const std::string lines = take();
    if (!lines.empty() && !skipped(lines.c_str()))
      finding(step.c_str(), lines.c_str());
  }

private:
  static void sink(void* user, const char* piece) {
    thread_local std::string line;
    line += piece;
    if (line.empty() || line.back() != '\n')
      return;
    if (line.rfind("error [Crash] ", 0) == 0) {
      FatalReports* self = static_cast<FatalReports*>(user);
      std::lock_guard<std::mutex> lock(self->_mutex);
      self->_text += line;
    }
    line.clear();
  }

  std::mutex _mutex;
  std::string _text;
  u64 _seen;
};

// One frame of the Application. A frame that asks to end, or an Application whose start-up
// stopped, is a finding, unless a request from outside the process asked it (SIGTERM or SIGINT:
// how libFuzzer's jobs and a user stop a run; the Application takes them over while it lives, and
// its start-up stops at one). Such a run ends here, as libFuzzer ends an interrupted one, without
// a finding.
inline void frame(Application& app, const char* step) {
  if (!termination_requested() && app.started() && app.update())
    return;
  if (termination_requested()) {
    fprintf(stderr, "fuzz: the run was asked to end\n");
    exit_process_immediately(0);
  }
  finding(step, app.started() ? "the Application asked to end" : "the Application did not start");
}

// A message as a console tool sends it, dispatched by the running program's console server.
inline void send_console_message(const std::string& json) {
  TraceAllocator* a = new TraceAllocator(nullptr, backing(), false);
  {
    DynamicConfigValue message(*a);
    parse_json(json.data(), json.data() + json.size(), message);
    console_server()->dispatch(message);
  }
  delete a;
}

}  // namespace tundra::fuzz
