// A temporary directory that every test kind shares (unit, end-to-end, proof, fuzz) on either
// host: made fresh in the system's temporary directory (TMPDIR or /tmp; on Windows TMP),
// removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// Reads a whole file; empty if it cannot be read.
// A read that fails midway (a /proc/PID file whose process ends meanwhile fails with ESRCH)
// throws from the stream buffer whatever the stream's exception mask: it counts as unreadable.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

class temp_dir {
 public:
  // A name nobody else holds: create_directory fails rather than take one that exists.
  temp_dir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 pick(seed());
    for (int tries = 0; tries < 100; ++tries) {
      std::filesystem::path name = base / ("kov-test-" + std::to_string(pick() % 1000000000));
      std::error_code ec;
      if (std::filesystem::create_directory(name, ec)) {
        std::filesystem::permissions(name, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        path_ = std::move(name);
        return;
      }
      if (ec) throw std::system_error(ec, "cannot make a directory in " + base.string());
    }
    throw std::runtime_error("no free directory name in " + base.string());
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Writes `content` to `rel` (parents created); returns the full path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const {
    std::filesystem::path full = path_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full;
  }
  std::string read(const std::filesystem::path& rel) const { return read_file(path_ / rel); }
  // Also true for a symbolic link that names nothing.
  bool exists(const std::filesystem::path& rel) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / rel, ec));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
