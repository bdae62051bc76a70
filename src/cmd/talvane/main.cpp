// talvane: one executable for every role of the mesh client.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/output.h"
#include "cmd/talvane/cli/cli.h"
#include "cmd/talvane/cli/handlers.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf16.h"

namespace {

// The tray is a window program built as a console one: started from the
// Run key at sign-in it gets a console of its own, which shows nothing
// and whose closing would end the tray, so it lets that console go. A
// console it shares (a prompt it was started from) stays.
void leaveOwnConsole(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() != "menu-bar") return;
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace

// Arguments arrive as UTF-16 and are handled as UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  // Before anything else: every DLL loaded from here on, the delay-loaded
  // ones included (cmake/TalvaneDelayImports.cmake), comes from System32,
  // never from this executable's folder, where a download folder may hold a
  // planted copy. The import table names only KnownDLLs, which the loader
  // never takes from disk beside the executable; wireguard.dll keeps its own
  // rule (its folder or System32) through the flags it is loaded with.
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    tvn::StandardError().Write("talvane: restricting the DLL search to System32 failed\n");
    return 1;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.push_back(tvn::Utf8FromWide(argv[i]));
  leaveOwnConsole(args);
  return tvn::program::runMain(args, tvn::program::defaultCommandHandlers(), tvn::StandardError(),
                               tvn::ProcessLogger());
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tvn::program::runMain(args, tvn::program::defaultCommandHandlers(), tvn::StandardError(),
                               tvn::ProcessLogger());
}
#endif
