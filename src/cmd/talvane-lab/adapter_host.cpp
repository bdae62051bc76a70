/*
 * Serves the lab adapter protocol on Linux. AdapterHostSession::Handle decodes one request body
 * with MessageReader, carries it out through the shared UAPIDriver and its ip command, and encodes
 * an answer that starts with a status, using MessageWriter. Adapters are reached through
 * per-session handles in handles_, while address, route and interface operations name an adapter
 * by LUID, which the driver maps to its Linux interface. AdapterHost records each LUID it created,
 * so the listings walk only those adapters. Listings come from parsing the one-line-per-entry text
 * of ip -o and the files under /proc/sys/net/ipv6/conf.
 */
#include "cmd/talvane-lab/adapter_host.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/format.h"
#include "base/ip_prefix.h"
#include "base/log.h"
#include "base/secret.h"
#include "cmd/talvane-lab/adapter_host_protocol.h"
#include "platform/windows/windows_error.h"

namespace tvn::lab {
namespace {

using windows::NetLuid;

// Status codes written as the first field of each answer; every success in Handle answers
// kNoError.
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kErrorInvalidFunction = 1;
constexpr std::uint32_t kErrorGenFailure = 31;

// Linux names an interface in at most 15 bytes; the lab's adapters keep
// to the characters every tool takes as they are.
bool linuxInterfaceName(std::string_view name) {
  // The directory entries "." and ".." are refused because they would resolve to directories in
  // the path ipv6ConfPath builds. Example: "wg0" passes, while "wg 0" and "wg/0" fail in the loop
  // below.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// Logs the error's text and turns the error into a status: its own code where it carries one, else
// kErrorGenFailure.
std::uint32_t statusOf(const Error& err) {
  ProcessLogger().Log("talvane-lab adapter-host: " + err.Text());
  return err.Code().value_or(kErrorGenFailure);
}

// An answer body holding just a status, used for every failure and for operations with nothing
// else to return.
std::vector<std::uint8_t> answer(std::uint32_t status) {
  MessageWriter out;
  out.U32(status);
  return std::move(out.Body());
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    // Backslashes count as blanks, like spaces and tabs, so no word ever contains one. Example: "a
    // b\c" gives "a", "b" and "c", and a line of blanks only gives no words.
    const std::size_t start = line.find_first_not_of(" \t\\");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t\\"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    // Empty lines are dropped, and a last line without a newline is kept: "x\n\ny" gives "x" and
    // "y".
    if (end > 0) out.push_back(text.substr(0, end));
    // The min keeps the step within the text when no newline is left, where end + 1 would pass its
    // end.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// The word after `key` in `line`.
std::optional<std::string_view> after(const std::vector<std::string_view>& line,
                                      std::string_view key) {
  // Only the first occurrence counts; a key that is the last word has no word after it and gives
  // nullopt.
  for (std::size_t i = 0; i + 1 < line.size(); ++i)
    if (line[i] == key) return line[i + 1];
  return std::nullopt;
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a whole, non-empty decimal fits: "1420" gives 1420, while "", "14x", "-1" and values past
  // 4294967295 give nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string ipv6ConfPath(const std::string& name, std::string_view entry) {
  // `name` is joined unchecked; the callers pass names the driver returned for a LUID.
  return "/proc/sys/net/ipv6/conf/" + name + "/" + std::string(entry);
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  // Only the first line is read; an empty file gives an empty string, not nullopt, while a missing
  // file gives nullopt.
  std::getline(in, text);
  return text;
}

// Linux binds IPv4 to every interface; IPv6 only where it is not disabled.
bool hasFamily(const std::string& name, bool v4) {
  if (v4) return true;
  // IPv6 counts as present only when disable_ipv6 reads exactly "0"; a missing file or any other
  // text means absent.
  const std::optional<std::string> disabled = readSmallFile(ipv6ConfPath(name, "disable_ipv6"));
  return disabled && *disabled == "0";
}

// One row of the kListAddresses answer.
struct AddressRow {
  NetLuid luid;
  IPPrefix address;
};

// One row of the kListRoutes answer; nextHop is the zero address for a route without "via", and
// metric is 0 when ip prints none.
struct RouteRow {
  NetLuid luid;
  IPPrefix destination;
  IPAddr nextHop;
  std::uint32_t metric = 0;
};

// The all-zero address of the family, used as the destination of a default route and as the "no
// next hop" value, both when listing routes and when adding them.
IPAddr zeroOf(bool v4) {
  return v4 ? IPAddr::From4({}) : IPAddr::From16({});
}

Result<std::vector<IPPrefix>> addressesOf(UAPIDriver& driver, const std::string& name) {
  // With -o, ip prints one address per line; the prefix is the word after "inet" or "inet6".
  Result<std::string> shown = driver.IP({"-o", "address", "show", "dev", name});
  if (!shown) return shown.error();
  std::vector<IPPrefix> out;
  for (const std::string_view line : lines(*shown)) {
    const std::vector<std::string_view> w = words(line);
    std::optional<std::string_view> text = after(w, "inet");
    if (!text) text = after(w, "inet6");
    // Link-local addresses are the system's, not the adapter's configuration.
    if (!text || after(w, "scope") == "link") continue;
    Result<IPPrefix> prefix = IPPrefix::Parse(*text);
    // A word that does not parse as a prefix is skipped rather than failing the whole listing.
    if (prefix) out.push_back(*prefix);
  }
  return out;
}

Result<std::vector<RouteRow>> routesOf(UAPIDriver& driver, NetLuid luid, const std::string& name,
                                       bool v4) {
  Result<std::string> shown = driver.IP({v4 ? "-4" : "-6", "-o", "route", "show", "dev", name});
  if (!shown) return shown.error();
  std::vector<RouteRow> out;
  for (const std::string_view line : lines(*shown)) {
    std::vector<std::string_view> w = words(line);
    // A leading route type "unicast" is dropped so that the destination is always the first word.
    if (!w.empty() && w[0] == "unicast") w.erase(w.begin());
    if (w.empty()) continue;
    Result<IPPrefix> destination =
        w[0] == "default" ? Result<IPPrefix>(IPPrefix::From(zeroOf(v4), 0)) : IPPrefix::Parse(w[0]);
    if (!destination) {
      // A host route is printed without its length.
      Result<IPAddr> host = IPAddr::Parse(w[0]);
      if (!host) continue;
      destination = IPPrefix::From(*host, v4 ? 32 : 128);
    }
    RouteRow row{luid, *destination, zeroOf(v4), 0};
    if (const auto via = after(w, "via")) {
      Result<IPAddr> hop = IPAddr::Parse(*via);
      if (hop) row.nextHop = *hop;
    }
    // A metric that does not parse is taken as 0, the same as no metric.
    if (const auto metric = after(w, "metric")) row.metric = number(*metric).value_or(0);
    out.push_back(row);
  }
  return out;
}

Result<std::uint32_t> linkMTU(UAPIDriver& driver, const std::string& name) {
  Result<std::string> shown = driver.IP({"-o", "link", "show", "dev", name});
  if (!shown) return shown.error();
  // The whole output is treated as one list of words and the first "mtu" wins; a link without one
  // is an error rather than a zero MTU.
  const std::optional<std::string_view> mtu = after(words(*shown), "mtu");
  const std::optional<std::uint32_t> value = mtu ? number(*mtu) : std::nullopt;
  if (!value) return Errorf("no MTU in the link of %s", name);
  return *value;
}

}  // namespace

// Filters made_ by asking the driver for each LUID's interface, so an adapter whose interface is
// gone is left out even though its LUID stays recorded.
std::vector<NetLuid> AdapterHost::LiveAdapters() {
  std::vector<NetLuid> out;
  for (const std::uint64_t value : made_)
    if (driver_.InterfaceOf(NetLuid{value})) out.push_back(NetLuid{value});
  return out;
}

// Each known operation reads all of its fields and checks in.Done() before acting on any of them,
// so a short or trailing body is refused before anything changes. The dereferences of fields after
// that check rely on Done() being false after any failed read. Field checks come before handle and
// LUID lookups, so a malformed request is answered ERROR_INVALID_PARAMETER even when it also names
// a bad handle.
std::vector<std::uint8_t> AdapterHostSession::Handle(std::span<const std::uint8_t> request) {
  MessageReader in(request);
  const std::optional<std::uint8_t> op = in.U8();
  const std::uint32_t invalid = windows::kErrorInvalidParameter;
  // A body without even the operation byte is refused.
  if (!op) return answer(invalid);
  UAPIDriver& driver = host_.Driver();

  // The adapter a handle field names.
  const auto adapterOf = [&](std::optional<std::uint64_t> handle) -> windows::WireGuardAdapter* {
    // A missing handle field and a handle that is not in handles_ both give nullptr.
    if (!handle) return nullptr;
    const auto it = handles_.find(*handle);
    return it == handles_.end() ? nullptr : it->second.get();
  };
  const auto newHandle = [&](std::unique_ptr<windows::WireGuardAdapter> adapter) {
    // If the LUID cannot be read, `adapter` is destroyed when this lambda returns and no handle
    // number is used up. Otherwise handles count up from 1, and the answer is the status, the
    // handle, then the LUID.
    Result<NetLuid> luid = adapter->Luid();
    if (!luid) return answer(statusOf(luid.error()));
    const std::uint64_t handle = nextHandle_++;
    handles_.emplace(handle, std::move(adapter));
    MessageWriter out;
    out.U32(kNoError).U64(handle).U64(luid->value);
    return std::move(out.Body());
  };
  // The Linux interface of a LUID field.
  const auto interfaceOf = [&](std::optional<std::uint64_t> luid) -> std::optional<std::string> {
    if (!luid) return std::nullopt;
    // A LUID the driver cannot map gives nullopt; each caller picks its own status for it, either
    // not found or file not found.
    Result<std::string> name = driver.InterfaceOf(NetLuid{*luid});
    if (!name) return std::nullopt;
    return *name;
  };
  const auto familyField = [&](bool allowBoth) -> std::optional<std::uint16_t> {
    const std::optional<std::uint16_t> family = in.U16();
    if (!family) return std::nullopt;
    // Family 0 means both families and is accepted only where allowBoth is set, that is for the
    // listings; any other value is refused.
    if (*family == kFamilyIPv4 || *family == kFamilyIPv6 || (allowBoth && *family == 0))
      return family;
    return std::nullopt;
  };

  switch (static_cast<HostOperation>(*op)) {
    case HostOperation::kCreateAdapter: {
      const std::optional<std::string> name = in.Text(kMaxAdapterNameBytes);
      const std::optional<std::string> type = in.Text(kMaxAdapterNameBytes);
      if (!in.Done() || !linuxInterfaceName(*name) || type->empty()) return answer(invalid);
      Result<std::unique_ptr<windows::WireGuardAdapter>> made =
          driver.CreateAdapter(*name, *type, std::nullopt);
      if (!made) return answer(statusOf(made.error()));
      // Only a readable LUID is recorded in the host; newHandle reads the LUID again for the
      // answer.
      if (Result<NetLuid> luid = (*made)->Luid()) host_.Created(*luid);
      return newHandle(std::move(*made));
    }
    case HostOperation::kOpenAdapter: {
      const std::optional<std::string> name = in.Text(kMaxAdapterNameBytes);
      if (!in.Done()) return answer(invalid);
      Result<std::unique_ptr<windows::WireGuardAdapter>> opened = driver.OpenAdapter(*name);
      // Unlike most failures, this one is not logged: the error's code, else kErrorGenFailure,
      // goes straight back.
      if (!opened) return answer(opened.error().Code().value_or(kErrorGenFailure));
      return newHandle(std::move(*opened));
    }
    case HostOperation::kCloseAdapter: {
      const std::optional<std::uint64_t> handle = in.U64();
      if (!in.Done()) return answer(invalid);
      // Erasing destroys the session's adapter object; an unknown or already closed handle gives
      // ERROR_INVALID_HANDLE.
      if (handles_.erase(*handle) == 0) return answer(windows::kErrorInvalidHandle);
      return answer(kNoError);
    }
    case HostOperation::kSetAdapterState: {
      windows::WireGuardAdapter* adapter = adapterOf(in.U64());
      const std::optional<std::uint32_t> state = in.U32();
      // Only 0 (down) and 1 (up) are valid states.
      if (!in.Done() || *state > 1) return answer(invalid);
      if (adapter == nullptr) return answer(windows::kErrorInvalidHandle);
      Result<void> set = adapter->SetState(*state == 1 ? windows::AdapterState::kUp
                                                       : windows::AdapterState::kDown);
      return answer(set ? kNoError : statusOf(set.error()));
    }
    case HostOperation::kGetAdapterState: {
      windows::WireGuardAdapter* adapter = adapterOf(in.U64());
      if (!in.Done()) return answer(invalid);
      if (adapter == nullptr) return answer(windows::kErrorInvalidHandle);
      Result<windows::AdapterState> state = adapter->GetState();
      if (!state) return answer(statusOf(state.error()));
      MessageWriter out;
      out.U32(kNoError).U32(*state == windows::AdapterState::kUp ? 1 : 0);
      return std::move(out.Body());
    }
    case HostOperation::kSetConfiguration: {
      windows::WireGuardAdapter* adapter = adapterOf(in.U64());
      const auto configuration = in.Bytes(kMaxFrameBody);
      if (!in.Done()) return answer(invalid);
      if (adapter == nullptr) return answer(windows::kErrorInvalidHandle);
      Result<void> set = adapter->SetConfiguration(*configuration);
      return answer(set ? kNoError : statusOf(set.error()));
    }
    case HostOperation::kGetConfiguration: {
      windows::WireGuardAdapter* adapter = adapterOf(in.U64());
      if (!in.Done()) return answer(invalid);
      if (adapter == nullptr) return answer(windows::kErrorInvalidHandle);
      Result<std::vector<std::uint8_t>> configuration = adapter->GetConfiguration();
      if (!configuration) return answer(statusOf(configuration.error()));
      MessageWriter out;
      out.U32(kNoError).Bytes(*configuration);
      // The copy in `configuration` is wiped once the answer holds the bytes; the answer body
      // itself still carries them.
      SecureZero(*configuration);
      return std::move(out.Body());
    }
    case HostOperation::kDriverVersion: {
      if (!in.Done()) return answer(invalid);
      Result<std::uint32_t> version = driver.RunningDriverVersion();
      if (!version) return answer(statusOf(version.error()));
      MessageWriter out;
      out.U32(kNoError).U32(*version);
      return std::move(out.Body());
    }
    case HostOperation::kAddAddress: {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<IPAddr> address = in.Address();
      const std::optional<std::uint8_t> bits = in.U8();
      if (!in.Done()) return answer(invalid);
      const IPPrefix prefix = IPPrefix::From(*address, *bits);
      if (!prefix.IsValid()) return answer(invalid);
      const std::optional<std::string> name = interfaceOf(luid);
      // An unknown LUID and an interface with IPv6 disabled both give ERROR_NOT_FOUND.
      if (!name || !hasFamily(*name, address->Is4())) return answer(windows::kErrorNotFound);
      // "replace" makes adding an address that is already present succeed instead of failing.
      std::vector<std::string> argv = {"address", "replace", prefix.String(), "dev", *name};
      // Usable at once: nobody else on a tunnel could hold the address.
      if (!address->Is4()) argv.push_back("nodad");
      Result<std::string> added = driver.IP(argv);
      return answer(added ? kNoError : statusOf(added.error()));
    }
    case HostOperation::kDeleteAddress: {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<IPAddr> address = in.Address();
      if (!in.Done()) return answer(invalid);
      const std::optional<std::string> name = interfaceOf(luid);
      if (!name) return answer(windows::kErrorNotFound);
      Result<std::vector<IPPrefix>> present = addressesOf(driver, *name);
      if (!present) return answer(statusOf(present.error()));
      // The address is matched on its own, whatever its prefix length, and only the first match is
      // deleted; no match gives ERROR_NOT_FOUND.
      for (const IPPrefix& prefix : *present) {
        if (prefix.Addr() != *address) continue;
        Result<std::string> deleted = driver.IP({"address", "del", prefix.String(), "dev", *name});
        return answer(deleted ? kNoError : statusOf(deleted.error()));
      }
      return answer(windows::kErrorNotFound);
    }
    case HostOperation::kListAddresses: {
      const std::optional<std::uint16_t> family = familyField(true);
      if (!in.Done() || !family) return answer(invalid);
      std::vector<AddressRow> rows;
      // Only adapters this host made whose interfaces still exist are listed, and a failure while
      // reading any of them fails the whole list.
      for (const NetLuid luid : host_.LiveAdapters()) {
        Result<std::string> name = driver.InterfaceOf(luid);
        if (!name) continue;
        Result<std::vector<IPPrefix>> present = addressesOf(driver, *name);
        if (!present) return answer(statusOf(present.error()));
        // Family 0 keeps every row; otherwise a row is kept when its address family is the one
        // asked for.
        for (const IPPrefix& prefix : *present)
          if (*family == 0 || (*family == kFamilyIPv4) == prefix.Addr().Is4())
            rows.push_back({luid, prefix});
      }
      MessageWriter out;
      // The row count comes first, then each row as LUID, address and prefix length.
      out.U32(kNoError).U32(static_cast<std::uint32_t>(rows.size()));
      for (const AddressRow& row : rows)
        out.U64(row.luid.value)
            .Address(row.address.Addr())
            .U8(static_cast<std::uint8_t>(row.address.Bits()));
      return std::move(out.Body());
    }
    case HostOperation::kAddRoute:
    case HostOperation::kDeleteRoute: {
      const bool add = static_cast<HostOperation>(*op) == HostOperation::kAddRoute;
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<IPAddr> destination = in.Address();
      const std::optional<std::uint8_t> bits = in.U8();
      const std::optional<IPAddr> nextHop = in.Address();
      // A delete request has no metric on the wire, so its metric is 0 and nothing more is read.
      const std::optional<std::uint32_t> metric = add ? in.U32() : std::optional<std::uint32_t>(0);
      if (!in.Done() || !metric || destination->Is4() != nextHop->Is4()) return answer(invalid);
      const IPPrefix prefix = IPPrefix::From(*destination, *bits);
      // A destination with host bits set is refused, not masked.
      if (!prefix.IsValid() || !prefix.IsMasked()) return answer(invalid);
      const std::optional<std::string> name = interfaceOf(luid);
      if (!name || !hasFamily(*name, destination->Is4())) return answer(windows::kErrorNotFound);
      std::vector<std::string> argv = {add ? "replace" : "del", prefix.String(), "dev", *name};
      argv.insert(argv.begin(), "route");
      if (*nextHop != zeroOf(nextHop->Is4())) argv.insert(argv.end(), {"via", nextHop->String()});
      if (add && *metric != 0) argv.insert(argv.end(), {"metric", std::to_string(*metric)});
      Result<std::string> done = driver.IP(argv);
      // Any failure of a delete, whatever its cause, is answered ERROR_NOT_FOUND, while a failed
      // add is logged and reports its own code.
      if (!done && !add) return answer(windows::kErrorNotFound);
      return answer(done ? kNoError : statusOf(done.error()));
    }
    case HostOperation::kListRoutes: {
      const std::optional<std::uint16_t> family = familyField(true);
      if (!in.Done() || !family) return answer(invalid);
      std::vector<RouteRow> rows;
      for (const NetLuid luid : host_.LiveAdapters()) {
        Result<std::string> name = driver.InterfaceOf(luid);
        if (!name) continue;
        // Each adapter's IPv4 routes come before its IPv6 routes, and a family the interface lacks
        // is skipped rather than failing the list.
        for (const bool v4 : {true, false}) {
          if (*family != 0 && (*family == kFamilyIPv4) != v4) continue;
          if (!hasFamily(*name, v4)) continue;
          Result<std::vector<RouteRow>> present = routesOf(driver, luid, *name, v4);
          if (!present) return answer(statusOf(present.error()));
          rows.insert(rows.end(), present->begin(), present->end());
        }
      }
      MessageWriter out;
      out.U32(kNoError).U32(static_cast<std::uint32_t>(rows.size()));
      for (const RouteRow& row : rows)
        out.U64(row.luid.value)
            .Address(row.destination.Addr())
            .U8(static_cast<std::uint8_t>(row.destination.Bits()))
            .Address(row.nextHop)
            .U32(row.metric);
      return std::move(out.Body());
    }
    case HostOperation::kGetInterface: {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<std::uint16_t> family = familyField(false);
      if (!in.Done() || !family) return answer(invalid);
      const std::optional<std::string> name = interfaceOf(luid);
      // An unknown LUID gives ERROR_FILE_NOT_FOUND here, while a missing family gives
      // ERROR_NOT_FOUND.
      if (!name) return answer(windows::kErrorFileNotFound);
      const bool v4 = *family == kFamilyIPv4;
      // Windows: an interface without the family has no row of it.
      if (!hasFamily(*name, v4)) return answer(windows::kErrorNotFound);
      // The link MTU is read for both families, so an unreadable link fails IPv6 as well; for
      // IPv6, the per-family value from /proc then replaces it.
      Result<std::uint32_t> mtu = linkMTU(driver, *name);
      if (!mtu) return answer(statusOf(mtu.error()));
      if (!v4) {
        const std::optional<std::string> text = readSmallFile(ipv6ConfPath(*name, "mtu"));
        const std::optional<std::uint32_t> v6 = text ? number(*text) : std::nullopt;
        if (!v6) return answer(windows::kErrorNotFound);
        *mtu = *v6;
      }
      MessageWriter out;
      out.U32(kNoError).U32(*mtu);
      return std::move(out.Body());
    }
    case HostOperation::kSetInterface: {
      const std::optional<std::uint64_t> luid = in.U64();
      const std::optional<std::uint16_t> family = familyField(false);
      const std::optional<std::uint32_t> mtu = in.U32();
      if (!in.Done() || !family) return answer(invalid);
      const bool v4 = *family == kFamilyIPv4;
      // The least MTU of each family (RFC 791, RFC 8200); Linux's most.
      if (*mtu < (v4 ? 576u : 1280u) || *mtu > 65535u) return answer(invalid);
      const std::optional<std::string> name = interfaceOf(luid);
      if (!name) return answer(windows::kErrorFileNotFound);
      if (!hasFamily(*name, v4)) return answer(windows::kErrorNotFound);
      if (v4) {
        Result<std::string> set =
            driver.IP({"link", "set", "dev", *name, "mtu", std::to_string(*mtu)});
        return answer(set ? kNoError : statusOf(set.error()));
      }
      // IPv6 has its own MTU on Linux, at most the link's.
      std::ofstream out(ipv6ConfPath(*name, "mtu"));
      out << *mtu << '\n';
      out.close();
      return answer(out ? kNoError : invalid);
    }
  }
  // An operation byte that matches no case reaches here and is answered kErrorInvalidFunction.
  return answer(kErrorInvalidFunction);
}

}  // namespace tvn::lab
