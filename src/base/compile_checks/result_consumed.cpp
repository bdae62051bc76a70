// Must compile: the same calls, each result looked at or explicitly ignored,
// so that the failing twin fails for the dropped result alone.
#include "base/error.h"

namespace {
tvn::Result<void> Save() {
  return tvn::Error::New("disk full");
}
tvn::Result<int> Count() {
  return 3;
}
}  // namespace

int main() {
  Save().IgnoreError();
  static_cast<void>(Count());
  const tvn::Result<int> counted = Count();
  return counted.has_value() && !Save().has_value() ? 0 : 1;
}
