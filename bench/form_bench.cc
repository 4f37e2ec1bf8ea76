// The editor's form drawn whole on the screen model: edit_config paints the frame, the nine
// labels and values and the variables block, then the first field waits for a key; with no
// key source the console reads ESC, so each iteration is one full form and nothing more.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovcfg/kovcfg.h"
#include "platform/console.h"
#include "tools/record_builder.h"

namespace {

// Every field filled to near its width, so the form paints as much as it ever does.
config_record full_record() {
  return record_builder::make_record({
      {"target_dir", "/var/spool/korvalenth/inbox/with/a/rather/long/path/name"},
      {"target", "*.trg"},
      {"dos1", "echo found %2 in %1, full path %3 and some more words here"},
      {"dos2", "mv %3 /var/spool/korvalenth/done/ && logger moved %2 away"},
      {"enable", "/usr/local/bin/notify --quiet --tag korvalenth %3 now"},
      {"dos3", "ls -l /var/spool/korvalenth/done | tail -n 5 > /tmp/last.txt"},
      {"dos4", "date +%Y-%m-%d >> /var/log/korvalenth-runs.log"},
      {"detect_delay", "5"},
      {"enable_delay", "10"},
  });
}

// A kov.cfg holding `record` in a directory of its own; removed with it.
struct record_file {
  std::filesystem::path dir;
  explicit record_file(const config_record& record) {
    char name[] = "/tmp/form-bench-XXXXXX";
    dir = mkdtemp(name) != nullptr ? name : "";
    unsigned char bytes[record_size];
    record_to_bytes(record, bytes);
    std::ofstream(dir / config_file_name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes), record_size);
  }
  ~record_file() { std::filesystem::remove_all(dir); }
  std::string path() const { return (dir / config_file_name).string(); }
};

void form_draw(benchmark::State& state) {
  platform::text_console console;
  const record_file file(full_record());
  kovcfg_program program(
      console, kovcfg_hooks{{[](const char*) {}, [](unsigned short) {}}, [](const std::string&) {}},
      file.path());
  if (file.dir.empty() || !program.load()) {
    state.SkipWithError("kov.cfg could not be written and loaded");
    return;
  }
  for (auto _ : state) {
    program.edit_config();
    benchmark::DoNotOptimize(console.at(1, 1));
  }
  if (console.at(36, 1).ch != 'K') state.SkipWithError("the form's title is not on the screen");
}
BENCHMARK(form_draw)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
