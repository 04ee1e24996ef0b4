#pragma once
// A private X display for tests that open windows.
#include <string>

namespace tovimar::test {

class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace tovimar::test
