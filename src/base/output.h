// Text sinks: the process's standard streams, and an in-memory one for tests.
// Everything that prints (usage lines, flag errors, log lines) writes to an
// Output so that tests can read exactly what a user would see.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tvn {

class Output {
 public:
  virtual ~Output() = default;
  // Writes `text` as it is: no line-end translation.
  virtual void Write(std::string_view text) = 0;
};

// The process's standard output and standard error. On a Windows console the
// UTF-8 text is shown through the console's wide-character interface, so that
// non-ASCII text such as "·" prints correctly; redirected streams receive the
// UTF-8 bytes unchanged.
Output& StandardOutput();
Output& StandardError();

// Collects everything written to it; safe to share between threads.
class StringOutput final : public Output {
 public:
  void Write(std::string_view text) override;
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace tvn
