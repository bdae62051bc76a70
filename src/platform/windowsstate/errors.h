// The errors of the controller state store that callers tell apart by
// identity, and the fixed texts of its other failures.
#pragma once

#include "base/error.h"
#include "core/meshprofile/enrollment.h"

namespace tvn::windowsstate {

// Every verification failure of the stored state, DPAPI failures included, so
// that nothing of the protected content shows.
inline const Error ErrCorruptState = Error::New("windows mesh controller state is corrupt");
inline const Error ErrNotFound = Error::New("mesh enrollment not found");
inline const Error ErrDifferentSettings =
    Error::New("mesh profile already exists with different settings");
inline const Error ErrPortInUse = Error::New("mesh profile listen port is already in use");
inline const Error& ErrCorruptRecord = meshprofile::ErrCorruptRecord;
// A new mesh when the state already holds the most it may: a state with more
// would be refused as corrupt on the next read, locking every mesh out.
inline const Error ErrEnrollmentLimit = Error::New("mesh enrollment limit reached");

inline const Error ErrRootNotAbsolute = Error::New("windows state root must be absolute");
inline const Error ErrInvalidNetworkKey =
    Error::New("network key must be a canonical WireGuard preshared key");
inline const Error ErrReparsePoint =
    Error::New("protected Windows state path must not be a reparse point");
// A folder of the state that someone other than SYSTEM, the Administrators
// or TrustedInstaller owns: its owner may change what lies beneath it.
inline const Error ErrUntrustedOwner = Error::New(
    "protected Windows path must be owned by SYSTEM, Administrators or TrustedInstaller");
inline const Error ErrEncodingState = Error::New("encoding Windows controller state");
inline const Error ErrStateTooLarge =
    Error::New("protected Windows controller state exceeds its size limit");

}  // namespace tvn::windowsstate
