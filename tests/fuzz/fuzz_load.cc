// kov.cfg of any length and content: the load sequence reads it as a file, and the record
// decoding is checked byte by byte against the rules of the record.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "config/config_io.h"
#include "fuzz_check.h"
#include "support/temp_dir.h"

namespace {

// The text field that holds byte `offset` of the record, or nullptr.
const record_field* text_field_at(std::size_t offset) {
  for (const record_field& f : record_fields)
    if (f.text && offset >= f.offset && offset < f.offset + f.size) return &f;
  return nullptr;
}

std::optional<test_support::temp_dir> cfg_dir;  // removed at exit
std::string cfg_path;

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_REQUIRE(fd >= 0, "cannot write %s", path.c_str());
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_REQUIRE(n > 0, "short write to %s", path.c_str());
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cfg_dir.emplace();
  cfg_path = (*cfg_dir / "kov.cfg").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(cfg_path, data, size);

  // The file exists and is readable, so loading must neither announce nor create nor wait.
  std::string printed;
  int sleeps = 0;
  load_hooks hooks{[&](const char* text) { printed += text; }, [&](unsigned short) { ++sleeps; }};
  const load_result loaded = load_config({cfg_path.c_str(), hooks});
  FUZZ_REQUIRE(loaded.loaded && !loaded.info.created && !loaded.info.read_only,
               "load of %zu bytes: %s", size, loaded.error.c_str());
  const config_record& config = loaded.record;
  FUZZ_REQUIRE(printed.empty() && sleeps == 0, "load of an existing file printed \"%s\"",
               printed.c_str());

  unsigned char bytes[record_size];
  record_to_bytes(config, bytes);

  // The decoding of the bytes alone gives the same record.
  unsigned char direct[record_size];
  record_to_bytes(record_from_bytes({data, size}), direct);
  FUZZ_REQUIRE(std::memcmp(bytes, direct, record_size) == 0,
               "load_config and record_from_bytes disagree on %zu bytes", size);

  // Every text is terminated inside its field.
  for (const record_field& f : record_fields)
    if (f.text)
      FUZZ_REQUIRE(std::memchr(bytes + f.offset, 0, f.size) != nullptr, "%s has no NUL", f.name);

  // The bytes present land at their offsets, the rest is zero; the only byte that may differ
  // is the last one of a text field that held no NUL, which becomes the terminator.
  const std::size_t present = size < record_size ? size : record_size;
  unsigned char want[record_size] = {};
  std::memcpy(want, data, present);
  bool all_terminated = true;
  for (const record_field& f : record_fields)
    if (f.text && std::memchr(want + f.offset, 0, f.size) == nullptr) all_terminated = false;
  for (std::size_t i = 0; i < record_size; ++i) {
    if (bytes[i] == want[i]) continue;
    const record_field* f = text_field_at(i);
    const bool cut_here = f && i == f->offset + f->size - 1 && bytes[i] == 0 &&
                          std::memchr(want + f->offset, 0, f->size) == nullptr;
    FUZZ_REQUIRE(cut_here, "byte %zu of a %zu-byte file: read %u, want %u", i, size, bytes[i],
                 want[i]);
  }

  // A record whose texts are all terminated goes through unchanged.
  if (all_terminated)
    FUZZ_REQUIRE(std::memcmp(bytes, want, record_size) == 0, "round trip changed a %zu-byte file",
                 size);

  // The delays are the little-endian pairs at 880 and 882.
  auto pair_at = [&](std::size_t at) {
    unsigned lo = want[at], hi = want[at + 1];
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  };
  FUZZ_REQUIRE(config.detect_delay == pair_at(880), "detect_delay %d", config.detect_delay);
  FUZZ_REQUIRE(config.enable_delay == pair_at(882), "enable_delay %d", config.enable_delay);
  return 0;
}
