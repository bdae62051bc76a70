// Test helper (native builds only): PNG files read by programs nobody here
// wrote. pngcheck judges the file's structure; Python's zlib and struct
// modules decode the pixels. Tests skip the parts whose program is missing.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/hex.h"
#include "tests/support/process.h"

namespace tvn::testing {

inline constexpr const char* kPngcheck = "/usr/bin/pngcheck";
inline constexpr const char* kIcotool = "/usr/bin/icotool";
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool Installed(const char* program) {
  return access(program, X_OK) == 0;
}

// A directory of its own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvn-png-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the directory and returns its path.
  std::string Write(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Decodes any non-interlaced 8-bit RGBA PNG, checking every chunk's CRC and
// undoing all five filter types, and prints "width height samples-in-hex".
inline constexpr const char* kPythonPngDecoder = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
at, idat, size = 8, b'', None
while at < len(data):
    length, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    assert len(body) == length, 'cut chunk'
    assert struct.unpack('>I', data[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body), 'crc'
    at += 12 + length
    if kind == b'IHDR':
        size = struct.unpack('>IIBBBBB', body)
        assert size[2:] == (8, 6, 0, 0, 0), 'not 8-bit RGBA'
    elif kind == b'IDAT':
        idat += body
    elif kind == b'IEND':
        break
assert at == len(data), 'data after IEND'
width, height = size[0], size[1]
raw, stride = zlib.decompress(idat), width * 4
assert len(raw) == (stride + 1) * height, 'image data length'
out, previous = bytearray(), bytearray(stride)
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for x in range(stride):
        a = row[x - 4] if x >= 4 else 0
        b = previous[x]
        c = previous[x - 4] if x >= 4 else 0
        if kind == 1: p = a
        elif kind == 2: p = b
        elif kind == 3: p = (a + b) // 2
        elif kind == 4:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            p = a if pa <= pb and pa <= pc else b if pb <= pc else c
        else:
            assert kind == 0, 'filter type'
            p = 0
        row[x] = (row[x] + p) & 255
    out += row
    previous = row
print(width, height, out.hex())
)PY";

struct PythonDecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> samples;
};

inline Result<PythonDecodedPng> DecodePngWithPython(const std::string& path) {
  const Result<ProcessOutput> run = RunProcess(kPython, {"-c", kPythonPngDecoder, path});
  if (!run) return run.error();
  if (run->exit_code != 0)
    return Errorf("python3 exited with %d: %s", run->exit_code, run->standard_error);
  PythonDecodedPng out;
  std::string hex;
  std::istringstream words(run->standard_output);
  if (!(words >> out.width >> out.height >> hex))
    return Errorf("python3 printed %q", run->standard_output);
  Result<std::vector<std::uint8_t>> samples = HexDecode(hex);
  if (!samples) return Errorf("python3 printed bad hex: %w", samples.error());
  out.samples = std::move(*samples);
  return out;
}

}  // namespace tvn::testing
