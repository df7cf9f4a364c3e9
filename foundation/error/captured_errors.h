#pragma once

#include "foundation/collection/string.h"
#include "foundation/utility/types.h"

namespace tundra {

// While it lives, fatal errors raised on the constructing thread are not reported: the first
// message is kept and the reporter returns to the caller, as in a returning error mode. For
// checking data that may be damaged (a resource a console command wants to reload) with the
// code that reads it, where damage must be answered rather than end the program.
class CapturedErrors {
public:
  CapturedErrors();
  ~CapturedErrors();
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

  bool any() const { return _message[0] != 0; }
  // The first report's words (with the author's place), without their trailing line feeds; a
  // report without words gives its text ("Assertion failed: <rule>"). "" when none.
  const char* message() const { return _message; }
  // The rule the first report names ("" when none or when it names none).
  const char* rule() const { return _rule; }

private:
  friend void capture_error(CapturedErrors&, const char*, const char*);
  CapturedErrors* _outer;
  char _message[1024];
  char _rule[256];
};

// A report as one line, for an answer that is one: an assertion's own explanation where it has
// one (the condition alone where not), the lines of any other report joined by ": ". out must be
// dynamic: it takes a copy on its own allocator.
void one_line_report(const char* report, String& out);

// A refusal of a file's data as one line that names the file once: "FILE: report", or the report
// alone when it names the file already. out must be dynamic.
void refusal_of_file(const char* file, const char* report, String& out);

}  // namespace tundra
