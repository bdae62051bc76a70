// Command-line flags, read the way Go's flag package reads them (a FlagSet
// that returns its errors): "-name", "--name", "-name=value", "-name value",
// with "--" or the first word that is not a flag ending the flags.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace tvn {

// Returned by Parse for "-h", "-help" (or their "--" forms) when the set has
// no flag of that name, after the usage has been printed.
inline const Error kErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  // Usage text and errors go to `output`, which must outlive the set.
  explicit FlagSet(std::string name, Output& output = StandardError());
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition stores `default_value` in `*target` at once; Parse
  // overwrites it when the flag is given. `target` must outlive the set.
  //
  // A back-quoted word in `usage` names the value in the usage text:
  // "join with `token`" prints "-name token" and "join with token".
  //
  // Defining a name twice, or a name that starts with "-" or contains "=",
  // is a programming error: the message is written to the output and the
  // process aborts.
  void String(std::string_view name, std::string* target, std::string default_value,
              std::string_view usage);
  void Bool(std::string_view name, bool* target, bool default_value, std::string_view usage);
  void Uint(std::string_view name, std::uint64_t* target, std::uint64_t default_value,
            std::string_view usage);

  // Reads flags from `args` (the words after the program or command name).
  // On an error, writes the error text, a line feed and the usage to the
  // output, and returns the error; kErrHelp after printing the usage alone.
  Result<void> Parse(std::span<const std::string> args);

  // The words left after the flags.
  std::span<const std::string> Args() const;
  bool Parsed() const { return parsed_; }
  // Whether the last Parse set the flag.
  bool IsSet(std::string_view name) const;

  // One entry per flag, sorted by name.
  void PrintDefaults() const;
  std::string DefaultsText() const;
  // "Usage of NAME:" and the defaults, or what SetUsage installed.
  void Usage() const;
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  const std::string& Name() const { return name_; }
  Output& output() const { return output_; }

 private:
  struct Flag {
    std::string usage;
    std::variant<std::string*, bool*, std::uint64_t*> target;
    std::string default_text;
    bool set = false;
  };

  void Define(std::string_view name, Flag flag);
  [[noreturn]] void Panic(const std::string& message) const;
  // Reads one flag; false when the flags have ended or on an error.
  Result<bool> ParseOne();
  Error Fail(std::string message) const;

  const std::string name_;
  Output& output_;
  std::function<void()> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  std::size_t next_ = 0;
  bool parsed_ = false;
};

}  // namespace tvn
