/*
 * StringOutput appends under its mutex, and Text copies the collected string under the same lock.
 * StandardOutput and StandardError each return one function-local StreamOutput, which lets one
 * writer at a time hand text to WriteStandardStream.
 */
#include "base/output.h"

#include "base/output_stream.h"

namespace tvn {

void StringOutput::Write(std::string_view text) {
  const std::lock_guard lock(mutex_);
  text_ += text;
}

std::string StringOutput::Text() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

namespace {

class StreamOutput final : public Output {
 public:
  explicit StreamOutput(StandardStream stream) : stream_(stream) {}
  void Write(std::string_view text) override {
    // One writer at a time, so that lines from several threads never mix.
    const std::lock_guard lock(mutex_);
    WriteStandardStream(stream_, text);
  }

 private:
  const StandardStream stream_;
  std::mutex mutex_;
};

}  // namespace

// A function-local static is built on first use with thread-safe initialization, so every caller
// shares the same object and mutex.
Output& StandardOutput() {
  static StreamOutput output(StandardStream::kOutput);
  return output;
}

Output& StandardError() {
  static StreamOutput output(StandardStream::kError);
  return output;
}

}  // namespace tvn
