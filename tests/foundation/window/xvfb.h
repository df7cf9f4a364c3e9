#pragma once

#include <sys/types.h>

#include <string>

namespace tundra::test {

// A virtual X server (Xvfb) for the life of the object, on a display number that the server picks
// among the free ones, so parallel runs never collide.
class Xvfb {
public:
  // screen: width x height x depth, such as "1920x1080x24".
  explicit Xvfb(const char* screen);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N" once the server runs; empty when it could not start (error() says why).
  const std::string& display() const { return _display; }
  const std::string& error() const { return _error; }

private:
  pid_t _pid = -1;
  std::string _display;
  std::string _error;
};

}  // namespace tundra::test
