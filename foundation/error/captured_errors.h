#pragma once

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
  // The first message, without its trailing line feeds ("" when none).
  const char* message() const { return _message; }

private:
  friend void capture_error(CapturedErrors&, const char*);
  CapturedErrors* _outer;
  char _message[1024];
};

}  // namespace tundra
