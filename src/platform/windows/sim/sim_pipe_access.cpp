/*
 * Simulates Windows pipe security by reading SDDL strings directly. SimGrantedAccess walks the
 * DACL's entries in order. For each entry, Rights and NamedRight turn the rights field into a
 * mask, and Matches tests the trustee against the caller. SimPipeOwner reads the "O:" part and
 * decides whether the creator may make that account the owner. Any shape the access check does not
 * expect grants nothing rather than a guess.
 */
#include "platform/windows/sim/sim_pipe_access.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/windows/named_pipe.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// ERROR_INVALID_OWNER: the owner named may not be set by the caller.
constexpr std::uint32_t kInvalidOwner = 1307;
constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

constexpr std::string_view kLocalSystem = "S-1-5-18";

// The two-letter rights of SDDL, generic ones mapped as for files.
std::optional<std::uint32_t> NamedRight(std::string_view code) {
  struct Named {
    std::string_view code;
    std::uint32_t mask;
  };
  constexpr Named kNamed[] = {
      {"GA", 0x1F01FF}, {"FA", 0x1F01FF}, {"GR", 0x120089}, {"FR", 0x120089},
      {"GW", 0x120116}, {"FW", 0x120116}, {"GX", 0x1200A0}, {"FX", 0x1200A0},
      {"SD", 0x10000},  {"RC", 0x20000},  {"WD", 0x40000},  {"WO", 0x80000},
  };
  // A linear search over the table. An unknown code yields nullopt, which makes the whole rights
  // field, and so the whole descriptor, unreadable.
  for (const Named& n : kNamed)
    if (n.code == code) return n.mask;
  return std::nullopt;
}

std::optional<std::uint32_t> Rights(std::string_view text) {
  // Hex form, such as "0x3" giving 3. There must be at least one digit and nothing after the
  // digits, and a value too large for 32 bits fails in from_chars.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint32_t mask = 0;
    const std::string_view hex = text.substr(2);
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), mask, 16);
    if (error != std::errc{} || end != hex.data() + hex.size() || hex.empty()) return std::nullopt;
    return mask;
  }
  // Letter codes come in pairs, so an odd length such as "GRG" is rejected at once. "GRGW" yields
  // the OR of the masks for GR and GW.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::optional<std::uint32_t> right = NamedRight(text.substr(i, 2));
    if (!right) return std::nullopt;
    mask |= *right;
  }
  return mask;
}

bool Matches(std::string_view trustee, const SimPipeCaller& caller) {
  const bool system = caller.account == kLocalSystem;
  // SY matches only a caller whose account is the LocalSystem string SID.
  if (trustee == "SY") return system;
  // LocalSystem's token holds Administrators too.
  if (trustee == "BA") return caller.administrator || system;
  if (trustee == "IU") return caller.interactive;
  // These aliases are treated as matching every caller.
  if (trustee == "WD" || trustee == "AU") return true;
  // Otherwise the trustee must be the caller's string SID exactly. Any other alias never matches.
  return trustee == caller.account;
}

// Empty fields are kept and at least one part is always returned. For example, "A;;GA;;;SY" splits
// into "A", "", "GA", "", "", "SY", which is six fields.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::uint32_t SimGrantedAccess(std::string_view sddl, const SimPipeCaller& caller) {
  const std::size_t dacl = sddl.find("D:");
  // A descriptor with no DACL part grants nothing.
  if (dacl == std::string_view::npos) return 0;
  std::string_view rest = sddl.substr(dacl + 2);
  // The DACL's flags (P, AI, AR) come before its first entry.
  rest.remove_prefix(std::min(rest.find('('), rest.size()));
  std::uint32_t granted = 0;
  std::uint32_t denied = 0;
  // Stops at the first character that does not open an entry, such as the "S:" of a following
  // part.
  while (!rest.empty() && rest.front() == '(') {
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return 0;
    // SDDL entry fields are type, flags, rights, object GUID, inherited object GUID and trustee,
    // hence the fixed count checked below.
    const std::vector<std::string_view> fields = Split(rest.substr(1, close - 1), ';');
    rest.remove_prefix(close + 1);
    if (fields.size() != 6) return 0;
    // Rights are parsed before the trustee is matched, so a malformed entry for some other account
    // still voids the whole descriptor.
    const std::optional<std::uint32_t> mask = Rights(fields[2]);
    if (!mask) return 0;
    // Entries for other trustees are skipped and affect neither mask.
    if (!Matches(fields[5], caller)) continue;
    if (fields[0] == "A") {
      // Bits already denied cannot be granted. Denying 0x2 and then allowing 0x3 adds only 0x1.
      granted |= *mask & ~denied;
    } else if (fields[0] == "D") {
      // Bits already granted are not taken back. Allowing 0x1 and then denying 0x1 leaves 0x1
      // granted.
      denied |= *mask & ~granted;
    } else {
      // Any entry type other than A or D makes the descriptor unreadable.
      return 0;
    }
  }
  // Anything after the DACL other than another part (S:) is not read.
  if (!rest.empty() && !rest.starts_with("S:")) return 0;
  return granted;
}

Result<std::string> SimPipeOwner(std::string_view sddl, const SimPipeCreator& creator) {
  // Without an owner part the creator's own account is the owner, which is always allowed.
  if (!sddl.starts_with("O:")) return std::string(creator.account);
  std::string_view named = sddl.substr(2);
  // The owner text ends at the first "G:" or "D:", or at the end of the string when neither
  // appears.
  named = named.substr(0, std::min(named.find("G:"), named.find("D:")));
  std::string owner(named);
  // The aliases are expanded to string SIDs so the comparisons below work on SIDs alone.
  if (named == "SY") owner = std::string(kLocalSystemSid);
  if (named == "BA") owner = std::string(kAdministratorsSid);
  // Allowed when the owner is the creator itself, when the creator is LocalSystem or holds the
  // restore privilege, or when the owner is Administrators and the creator is elevated.
  const bool allowed = owner == creator.account || creator.account == kLocalSystemSid ||
                       creator.restorePrivilege ||
                       (owner == kAdministratorsSid && creator.administrator);
  if (!allowed) return WindowsError(kInvalidOwner);
  return owner;
}

}  // namespace tvn::windows
