// Must not compile: one call drops a Result without looking at it (the other
// result is consumed, so that nothing else in this file can fail the build).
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
#if defined(TVN_CHECK_VOID)
  Save();
  return Count().has_value() ? 0 : 1;
#else
  Count();
  return Save().has_value() ? 0 : 1;
#endif
}
