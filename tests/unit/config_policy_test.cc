// kov.cfg's load and save policy as every host must keep it: the same cases, built for Linux
// and for Windows (run under Wine), over each host's own file calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/config_io.h"
#include "support/messages.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
unsigned long process_id() { return GetCurrentProcessId(); }
#else
unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }
#endif

// The powers that let root write a file without write permission, held back while this lives,
// so that a read-only file is one for root too.
class read_only_for_us {
 public:
#ifdef _WIN32
  // Makes the whole attribute set read-only. Nothing else is needed on this host, so the class
  // keeps no state here.
  explicit read_only_for_us(const fs::path& file) {
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  // Leaves the attribute on the file. TearDown resets it before the directory is removed.
  ~read_only_for_us() = default;
#else
  explicit read_only_for_us(const fs::path& file) {
    fs::permissions(file, fs::perms(0444));
    // Version 3 of the capability interface splits each set over two 32-bit words, hence the
    // two-element arrays. The header's pid stays zero, which means the calling thread.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // If the powers cannot be read, dropped_ stays false and the destructor puts nothing back.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so they sit in the first word. Only the effective set
    // is lowered. The permitted set keeps them, and that is what lets the destructor raise them
    // again.
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_FOWNER));
    dropped_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~read_only_for_us() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
#endif
};

struct config_policy : ::testing::Test {
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Anything left under the
    // same name is cleared first, so entries() counts from an empty directory.
    dir = fs::temp_directory_path() / ("kov-policy-" + std::to_string(process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives back the permissions a test took away, so that the removal below can succeed. The
    // error_code forms keep a failure here from throwing out of the teardown.
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
#ifdef _WIN32
    for (const auto& e : fs::directory_iterator(dir, ec))
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    fs::remove_all(dir, ec);
  }

  fs::path file() const { return dir / "kov.cfg"; }
  std::string cfg() const { return file().string(); }
  // A file that cannot be opened reads as an empty string, so a removed file can be compared like
  // any other.
  std::string bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string bytes() const { return bytes(file()); }
  // Truncates and rewrites the file under its own name. The unnamed stream closes at the end of
  // the statement, so the bytes are in the file on return.
  void write(const fs::path& p, const std::string& b) const {
    std::ofstream(p, std::ios::binary) << b;
  }
  // Counts every name in the directory, so a leftover temporary file shows up whatever it is
  // called.
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  static std::string record_of(const config_record& c) {
    unsigned char b[record_size];
    record_to_bytes(c, b);
    return std::string(reinterpret_cast<const char*>(b), record_size);
  }
  // The rest of the record stays zero, so record_of() of it can be compared byte for byte. The
  // text must fit dos1 with its terminating NUL.
  static config_record with_dos1(const char* text) {
    config_record c{};
    std::strcpy(c.dos1, text);
    return c;
  }

  fs::path dir;
  std::string out, err;
  std::vector<unsigned> slept;
  // The hooks write into this fixture: messages are appended to out, and each pause is noted in
  // slept instead of being waited for.
  load_hooks hooks{[this](const char* s) { out += s; },
                   [this](unsigned short s) { slept.push_back(s); }};
};

TEST_F(config_policy, a_missing_file_is_announced_created_zero_filled_after_the_pause_and_read) {
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  const config_place& place = loaded.place;
  EXPECT_EQ(out, messages::creating);
  EXPECT_EQ(slept, std::vector<unsigned>{2});
  EXPECT_TRUE(loaded.info.created);
  EXPECT_FALSE(loaded.info.read_only);
  EXPECT_TRUE(place.loaded);
  EXPECT_EQ(bytes(), std::string(record_size, '\0'));
  EXPECT_EQ(record_of(loaded.record), std::string(record_size, '\0'));
  EXPECT_EQ(entries(), 1u);  // no temporary name left beside it
  // The place is the new file: a save goes into it.
  ASSERT_TRUE(save_config(with_dos1("saved"), place, &err)) << err;
  EXPECT_EQ(bytes(), record_of(with_dos1("saved")));
}

TEST_F(config_policy, a_file_that_appears_during_the_creation_is_kept_and_read) {
  const std::string theirs(record_size, 'T');
  load_hooks racing{[&](const char* s) {
                      out += s;
                      write(file(), theirs);
                    },
                    [&](unsigned short s) { slept.push_back(s); }};
  const load_result loaded = load_config({cfg().c_str(), racing});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_EQ(out, messages::creating);
  EXPECT_EQ(slept, std::vector<unsigned>{2});
  EXPECT_FALSE(loaded.info.created);
  EXPECT_EQ(bytes(), theirs);
  EXPECT_EQ(loaded.record.dos1[0], 'T');
  EXPECT_EQ(entries(), 1u);
}

TEST_F(config_policy, a_save_over_a_file_replaced_or_removed_since_the_load_is_refused) {
  struct replaced_case {
    const char* name;
    void (*after_load)(const config_policy&);
  };
  const replaced_case cases[] = {
      {"another_file_moved_in",
       [](const config_policy& t) {
         t.write(t.dir / "new", std::string(record_size, 'o'));
         fs::rename(t.dir / "new", t.file());
       }},
      {"removed", [](const config_policy& t) { fs::remove(t.file()); }},
      {"written_in_place_by_another_program",
       [](const config_policy& t) {
         // The file system's clock moves in ticks of a few milliseconds: the write comes a
         // tick after the load.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         std::fstream(t.file(), std::ios::binary | std::ios::in | std::ios::out) << "other";
       }},
  };
  for (const replaced_case& rc : cases) {
    SCOPED_TRACE(rc.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(file(), std::string(record_size, '\0'));
    const load_result loaded = load_config({cfg().c_str(), hooks});
    ASSERT_TRUE(loaded.loaded) << loaded.error;
    const config_place& place = loaded.place;
    rc.after_load(*this);
    const bool there = fs::exists(file());
    const std::string standing = bytes();
    EXPECT_FALSE(save_config(with_dos1("mine"), place, &err));
    EXPECT_EQ(err, cfg() + " changed since it was loaded");
    EXPECT_EQ(fs::exists(file()), there);
    EXPECT_EQ(bytes(), standing) << "what stood there was written";
    EXPECT_EQ(entries(), there ? 1u : 0u);
  }
}

TEST_F(config_policy, a_read_only_file_loads_and_its_save_fails_with_the_reason) {
  write(file(), std::string(record_size, 'r'));
  const read_only_for_us read_only(file());
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  if (!loaded.info.read_only) GTEST_SKIP() << "this host lets the test write a read-only file";
  EXPECT_EQ(out, "");
  EXPECT_EQ(loaded.record.dos1[0], 'r');
  EXPECT_FALSE(save_config(with_dos1("mine"), loaded.place, &err));
  EXPECT_EQ(err, cfg() + ": Permission denied");
  EXPECT_EQ(bytes(), std::string(record_size, 'r'));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(config_policy, a_file_with_a_second_name_is_written_in_place_so_both_see_the_save) {
  write(file(), std::string(record_size, '\0'));
  fs::create_hard_link(file(), dir / "second.cfg");
  const load_result loaded = load_config({cfg().c_str(), hooks});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  const config_place& place = loaded.place;
  ASSERT_TRUE(save_config(with_dos1("both"), place, &err)) << err;
  EXPECT_EQ(bytes(), record_of(with_dos1("both")));
  EXPECT_EQ(bytes(dir / "second.cfg"), bytes());
  EXPECT_EQ(entries(), 2u);
}

// A program that holds the lock from its load to its save: another save waits for it, and
// then goes over what the first one saved.
TEST_F(config_policy, a_save_waits_while_another_program_holds_the_lock) {
  write(file(), std::string(record_size, '\0'));
  load_result loaded = load_config({cfg().c_str(), hooks, true});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  config_place& first = loaded.place;
  ASSERT_TRUE(first.lock.held()) << "no lock on this host";
  std::atomic<bool> second_done{false};
  std::string second_err;
  std::thread second([&] {
    save_config(with_dos1("second"), cfg().c_str(), &second_err);
    second_done = true;
  });
  // Long enough for an unlocked save to end; a locked one cannot end whatever the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_done) << "the second save went on while the lock was held";
  EXPECT_TRUE(save_config(with_dos1("first"), first, &err)) << err;
  first = config_place();  // lets go of the lock
  second.join();
  EXPECT_EQ(second_err, "");
  EXPECT_EQ(bytes(), record_of(with_dos1("second")));
}

// A lock another program keeps is waited for a bounded time only: then the taker hears
// ETIMEDOUT and a save refuses with the text that names the lock, writing nothing (before, the
// wait had no end).
TEST_F(config_policy, a_lock_kept_by_another_is_waited_for_a_bounded_time) {
  write(file(), std::string(record_size, '\0'));
  load_result loaded = load_config({cfg().c_str(), hooks, true});
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  config_place& holder = loaded.place;
  ASSERT_TRUE(holder.lock.held()) << "no lock on this host";
  // Another thread stands for the other program (a mutex is its owner thread's again).
  int taken = -1;
  std::string refused;
  std::thread other([&] {
    config_place place;
    std::string why;
    if (!locate_config(cfg().c_str(), place, &why)) return;
    const auto start = std::chrono::steady_clock::now();
    taken = lock_config(place, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    refused = lock_busy_text(place);
  });
  other.join();
  EXPECT_EQ(taken, ETIMEDOUT);
  EXPECT_EQ(refused, cfg() + ": another program holds its save lock (" +
                         std::string(platform::save_lock_name) + "); nothing was written");
  holder = config_place();
  std::thread again([&] {
    config_place place;
    std::string why;
    if (locate_config(cfg().c_str(), place, &why)) taken = lock_config(place, 200);
  });
  again.join();
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(bytes(), std::string(record_size, '\0'));
}

}  // namespace
