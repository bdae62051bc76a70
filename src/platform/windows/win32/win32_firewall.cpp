/*
 * Manages Windows Firewall rules through the COM firewall policy objects. Each public call holds
 * COM for its own length through comScope, opens the policy's rule collection with openRules, and
 * then works on that collection. Adding first removes every rule of the same name by calling
 * removeOne until it reports none, then builds an inbound UDP allow rule and adds it. Removing
 * loops the same way and reports not-found when nothing was removed. Listing walks all rules and
 * keeps the names whose grouping equals the group.
 */
#include "platform/windows/win32/win32_firewall.h"

#include <windows.h>
// windows.h first.
#include <netfw.h>
#include <oleauto.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/windows/windows_error.h"

namespace tvn::windows {
namespace {

// The coclasses, which mingw-w64's netfw.h declares without their GUIDs.
constexpr CLSID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr CLSID kNetFwRule = {
    0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};

// An HRESULT as the Windows code callers test: the code of a Win32 facility
// HRESULT, the HRESULT itself otherwise.
Error comError(std::string_view what, std::string_view name, HRESULT result) {
  // A Win32-facility HRESULT such as HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002, keeps
  // only its low 16 bits, giving code 2. Any other HRESULT is passed on whole.
  const auto value = static_cast<std::uint32_t>(result);
  const std::uint32_t code = HRESULT_FACILITY(result) == FACILITY_WIN32 ? (value & 0xFFFFu) : value;
  return Errorf("%s %q: %w", what, name, WindowsError(code));
}

// Release is called once when the owning pointer is destroyed, so each ComPtr holds exactly the
// one reference its creating call handed out.
template <class T>
struct Releaser {
  void operator()(T* object) const { object->Release(); }
};
// A COM reference: Release.
template <class T>
using ComPtr = std::unique_ptr<T, Releaser<T>>;

struct BstrFreer {
  void operator()(BSTR text) const { SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFreer>;

// The string is length-counted, so an empty text still gives a zero-length BSTR rather than null.
UniqueBstr bstr(std::string_view text) {
  const std::wstring wide = WideFromUtf8(text);
  return UniqueBstr(SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size())));
}

// COM treats a null BSTR as the empty string, and SysStringLen gives the stored length without
// relying on a terminator.
std::string utf8(BSTR text) {
  if (text == nullptr) return {};
  return Utf8FromWide(std::wstring(text, SysStringLen(text)));
}

// COM on this thread for one call: the multithreaded apartment, or whatever
// the thread already entered.
class comScope {
 public:
  // Only a successful initialisation (S_OK or S_FALSE) is balanced by CoUninitialize.
  // RPC_E_CHANGED_MODE leaves the thread's existing apartment untouched.
  comScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~comScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  comScope(const comScope&) = delete;
  comScope& operator=(const comScope&) = delete;
  // RPC_E_CHANGED_MODE: the thread is in another apartment, which serves as
  // well.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// The policy reference is released when held leaves scope. The returned rule collection carries
// its own reference.
Result<ComPtr<INetFwRules>> openRules(std::string_view what, std::string_view name) {
  INetFwPolicy2* policy = nullptr;
  HRESULT result = CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(INetFwPolicy2), reinterpret_cast<void**>(&policy));
  if (FAILED(result)) return comError(what, name, result);
  const ComPtr<INetFwPolicy2> held(policy);
  INetFwRules* rules = nullptr;
  result = held->get_Rules(&rules);
  if (FAILED(result)) return comError(what, name, result);
  return ComPtr<INetFwRules>(rules);
}

// Removes one rule of that name; false when there was none.
Result<bool> removeOne(INetFwRules& rules, std::string_view name) {
  const UniqueBstr wide = bstr(name);
  INetFwRule* found = nullptr;
  // Item fails with a Win32 not-found code when no rule has the name. That becomes false, which
  // ends the callers' removal loops.
  HRESULT result = rules.Item(wide.get(), &found);
  if (FAILED(result)) {
    if (HRESULT_CODE(result) == ERROR_FILE_NOT_FOUND) return false;
    return comError("removing firewall rule", name, result);
  }
  // The rule found is only a test that one exists, so its reference is dropped at once.
  found->Release();
  result = rules.Remove(wide.get());
  if (FAILED(result)) return comError("removing firewall rule", name, result);
  return true;
}

}  // namespace

Result<void> Win32Firewall::AddInboundUdpRule(const FirewallRule& rule) {
  const comScope com;
  if (!com.usable()) return comError("adding firewall rule", rule.name, com.result());
  Result<ComPtr<INetFwRules>> rules = openRules("adding firewall rule", rule.name);
  if (!rules) return rules.error();
  // Replacing: every rule of the name goes first.
  for (;;) {
    // Each pass removes one rule, so every duplicate of the name is gone before the new rule is
    // added.
    Result<bool> removed = removeOne(**rules, rule.name);
    if (!removed) return removed.error();
    if (!*removed) break;
  }

  INetFwRule* raw = nullptr;
  HRESULT result = CoCreateInstance(kNetFwRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                    reinterpret_cast<void**>(&raw));
  if (FAILED(result)) return comError("adding firewall rule", rule.name, result);
  const ComPtr<INetFwRule> made(raw);
  const UniqueBstr name = bstr(rule.name);
  const UniqueBstr description = bstr(rule.description);
  const UniqueBstr group = bstr(rule.group);
  const UniqueBstr port = bstr(Format("%d", rule.localPort));
  // With no program the BSTR stays null and put_ApplicationName is skipped, leaving the rule
  // unbound to any program.
  const UniqueBstr program = rule.program.empty() ? nullptr : bstr(rule.program);
  // The protocol before the port: a port is refused on a rule for any
  // protocol.
  for (const HRESULT step : {
           // The braced list evaluates every setter in order before the loop checks them, so all
           // setters run, and the first failed HRESULT is the one returned.
           made->put_Name(name.get()),
           made->put_Description(description.get()),
           made->put_Grouping(group.get()),
           made->put_Protocol(NET_FW_IP_PROTOCOL_UDP),
           made->put_LocalPorts(port.get()),
           made->put_Direction(NET_FW_RULE_DIR_IN),
           made->put_Action(NET_FW_ACTION_ALLOW),
           made->put_Profiles(NET_FW_PROFILE2_ALL),
           program ? made->put_ApplicationName(program.get()) : S_OK,
           made->put_Enabled(VARIANT_TRUE),
       }) {
    if (FAILED(step)) return comError("adding firewall rule", rule.name, step);
  }
  // The rule joins the collection only after all its properties are set.
  result = (*rules)->Add(made.get());
  if (FAILED(result)) return comError("adding firewall rule", rule.name, result);
  return {};
}

Result<void> Win32Firewall::RemoveRule(std::string_view name) {
  const comScope com;
  if (!com.usable()) return comError("removing firewall rule", name, com.result());
  Result<ComPtr<INetFwRules>> rules = openRules("removing firewall rule", name);
  if (!rules) return rules.error();
  bool any = false;
  for (;;) {
    Result<bool> removed = removeOne(**rules, name);
    if (!removed) return removed.error();
    if (!*removed) break;
    any = true;
  }
  // With nothing removed, the error is built from ERROR_FILE_NOT_FOUND, which comError reduces to
  // code 2 so callers can test for a missing rule.
  if (!any)
    return comError("removing firewall rule", name, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  return {};
}

Result<std::vector<std::string>> Win32Firewall::RuleNamesInGroup(std::string_view group) {
  const comScope com;
  if (!com.usable()) return comError("listing firewall rules of group", group, com.result());
  Result<ComPtr<INetFwRules>> rules = openRules("listing firewall rules of group", group);
  if (!rules) return rules.error();
  IUnknown* enumerator = nullptr;
  HRESULT result = (*rules)->get__NewEnum(&enumerator);
  if (FAILED(result)) return comError("listing firewall rules of group", group, result);
  const ComPtr<IUnknown> heldEnumerator(enumerator);
  IEnumVARIANT* variants = nullptr;
  result =
      heldEnumerator->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(&variants));
  if (FAILED(result)) return comError("listing firewall rules of group", group, result);
  const ComPtr<IEnumVARIANT> each(variants);

  // The set keeps the names sorted and drops duplicates before they are copied into the result
  // vector.
  std::set<std::string> names;
  for (;;) {
    // VariantInit before Next and VariantClear after each item release the dispatch reference that
    // Next returned.
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    result = each->Next(1, &item, &fetched);
    if (FAILED(result)) return comError("listing firewall rules of group", group, result);
    // S_FALSE or zero fetched means the enumeration is exhausted.
    if (result == S_FALSE || fetched == 0) break;
    INetFwRule* rule = nullptr;
    // Items that are not dispatch objects, or do not expose INetFwRule, are skipped without error.
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr &&
        SUCCEEDED(
            item.pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(&rule)))) {
      const ComPtr<INetFwRule> held(rule);
      BSTR grouping = nullptr;
      BSTR name = nullptr;
      // The name is read only when the grouping matches. SysFreeString accepts the null left by an
      // unread or failed property.
      if (SUCCEEDED(held->get_Grouping(&grouping)) && utf8(grouping) == group &&
          SUCCEEDED(held->get_Name(&name))) {
        names.insert(utf8(name));
      }
      SysFreeString(grouping);
      SysFreeString(name);
    }
    VariantClear(&item);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tvn::windows
