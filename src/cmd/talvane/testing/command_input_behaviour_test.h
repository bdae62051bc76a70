// What every commandInput does with the same bytes, written once: the test
// input and each real standard input are held to it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/talvane/commands/mesh_cli_windows.h"
#include "cmd/talvane/testing/test_support.h"

namespace tvn::program::testing_input {

struct InputCase {
  std::string text;
  std::vector<std::size_t> limits;  // one read each
  std::vector<std::string> lines;   // what each read gives
};

inline const std::vector<InputCase>& InputCases() {
  static const std::vector<InputCase> cases = {
      {"abc\ndef", {10, 10, 10}, {"abc\n", "def", ""}},
      {"0123456789\n", {4, 4, 100}, {"0123", "4567", "89\n"}},
      {"\n\nx", {5, 5, 5, 5}, {"\n", "\n", "x", ""}},
      {"", {3, 3}, {"", ""}},
      {"a\r\nb", {2, 5, 5}, {"a\r", "\n", "b"}},
      {"line\n", {5, 1}, {"line\n", ""}},
      {std::string("\0\xff\n", 3), {8}, {std::string("\0\xff\n", 3)}},
  };
  return cases;
}

// Runs every case on the input `make` gives for its text.
inline void ExpectInputBehaviour(
    const std::function<std::unique_ptr<commandInput>(const std::string& text)>& make,
    const std::string& kind) {
  for (const InputCase& c : InputCases()) {
    std::unique_ptr<commandInput> input = make(c.text);
    ASSERT_NE(input, nullptr) << kind;
    for (std::size_t i = 0; i < c.limits.size(); ++i) {
      Result<SecretBytes> line = input->ReadLine(c.limits[i]);
      ASSERT_TRUE(line.has_value())
          << kind << " " << c.text << " read " << i << ": " << line.error().Text();
      EXPECT_EQ(line->View(), c.lines[i]) << kind << " " << c.text << " read " << i;
    }
  }
}

inline void ExpectStringInputBehaviour() {
  ExpectInputBehaviour(
      [](const std::string& text) { return std::make_unique<stringCommandInput>(text); }, "string");
}

}  // namespace tvn::program::testing_input
