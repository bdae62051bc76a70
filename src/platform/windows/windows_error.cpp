/*
 * Turns Windows error codes into errors that keep the code and a fixed English text, and searches
 * wrapped errors for a given code. KnownText maps each constant of the header to its message.
 * WindowsError uses that text, or a generic text holding the number for any other code, and always
 * attaches the code. HasWindowsCode checks an error and then each of its causes recursively,
 * stopping at the first match.
 */
#include "platform/windows/windows_error.h"

#include <string>

#include "base/format.h"

namespace tvn::windows {
namespace {

// The system's English messages for the codes the client meets, so that the
// real and the simulated facilities word a failure alike.
std::string_view KnownText(std::uint32_t code) {
  // Keyed on the header's constants, so a code added there reads as "Windows error N" until it
  // gets a case here.
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorFileExists:
      return "The file exists.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kErrorModNotFound:
      return "The specified module could not be found.";
    case kErrorProcNotFound:
      return "The specified procedure could not be found.";
    case kErrorDirNotEmpty:
      return "The directory is not empty.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorBrokenPipe:
      return "The pipe has been ended.";
    case kErrorPipeBusy:
      return "All pipe instances are busy.";
    case kErrorNoData:
      return "The pipe is being closed.";
    case kErrorPipeNotConnected:
      return "No process is on the other end of the pipe.";
    case kErrorMoreData:
      return "More data is available.";
    case kErrorPipeConnected:
      return "There is a process on other end of the pipe.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorServiceSpecificError:
      return "The service has returned a service-specific error code.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorNotFound:
      return "Element not found.";
    case kErrorCancelled:
      return "The operation was canceled by the user.";
    case kErrorObjectAlreadyExists:
      return "The object already exists.";
    // Any code without a case yields an empty view, which WindowsError takes to mean unknown; no
    // case may therefore return an empty text.
    default:
      return {};
  }
}

}  // namespace

Error WindowsError(std::uint32_t code) {
  const std::string_view known = KnownText(code);
  // For example code 1 has no case, so the text is "Windows error 1", and the error still carries
  // code 1 through WithCode below.
  std::string text = known.empty() ? Format("Windows error %d", code) : std::string(known);
  return Error::WithCode(std::move(text), code);
}

// Code() is optional, and an empty optional compares unequal to every value, so an error without a
// code never matches and 0 matches only an error that carries 0 itself.
bool HasWindowsCode(const Error& err, std::uint32_t code) {
  // Look through every cause, not just the first coded one: a joined error
  // may carry several codes.
  if (err.Code() == code) return true;
  // Depth-first in cause order; true as soon as any nested error carries the code.
  for (const Error& cause : err.Causes())
    if (HasWindowsCode(cause, code)) return true;
  return false;
}

}  // namespace tvn::windows
