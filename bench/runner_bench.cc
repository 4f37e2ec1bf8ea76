// The runner's own work per command: a poll that finds a file and runs one command line, split
// into words, %1 %2 %3 replaced (quoted for the interpreter) and handed to a launcher that only
// records it; the expansion alone; and the name matcher alone, as the search applies it to
// every entry.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/recording_dos.h"
#include "kov/kov.h"
#include "platform/name_match.h"
#include "tools/record_builder.h"

namespace {

struct line_case {
  const char* label;
  int doscom;
  const char* line;
  const char* found_name;
};

const line_case line_cases[] = {
    {"enable_bin_true", 0, "/bin/true", "go.trg"},
    {"dos_true", 1, "true", "go.trg"},
    {"enable_with_variables", 0, "/usr/bin/notify /q %3 %1", "go.trg"},
    {"dos_with_variables", 1, "mv %3 /srv/done/%2", "go.trg"},
    // A name the interpreter must get quoted.
    {"dos_quoted_name", 1, "mv %3 /srv/done/%2", "a b;$(x).trg"},
    {"dos_twelve_words", 1, "echo p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 %2", "go.trg"},
};

// One poll that finds a file and runs the command: the field as DOS 1 (interpreter) or ENABLE
// (direct).
void run_external(benchmark::State& state, const line_case& c) {
  recording_dos dos;
  dos.found_name = c.found_name;
  config_record record{};
  record_builder::set_text(record.target_dir, "/var/spool/inbox");
  record_builder::set_text(record.target, "*.trg");
  record_builder::set_text(c.doscom != 0 ? record.dos1 : record.enable, c.line);
  kov_runner runner(dos, record);
  for (auto _ : state) runner.poll();
  if (dos.launches != static_cast<long>(state.iterations()))
    state.SkipWithError("the poll did not launch once");
}

// The expansion alone: the line and the values to what is launched.
void expansion(benchmark::State& state, const line_case& c) {
  const launch_values values{"/var/spool/inbox", c.found_name,
                             std::string("/var/spool/inbox/") + c.found_name};
  for (auto _ : state) benchmark::DoNotOptimize(expand_command(c.line, c.doscom, values));
}

struct match_case {
  const char* label;
  const char* pattern;
  const char* name;
};

const match_case match_cases[] = {
    {"star_ext_miss", "*.trg", "msg-0000042.eml"},
    {"star_ext_hit", "*.trg", "msg-0000042.trg"},
    {"exact_miss", "GO.TRG", "msg-0000042.eml"},
    {"question_marks", "msg-???????.eml", "msg-0000042.eml"},
    {"dot_star_no_dot", "GO.*", "go"},
    {"two_stars_long_name", "*a*b", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxa"},
};

void name_match(benchmark::State& state, const match_case& c) {
  std::string_view pattern = c.pattern, name = c.name;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pattern);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(platform::name_matches(pattern, name));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& c : line_cases)
    benchmark::RegisterBenchmark((std::string("run_external/") + c.label).c_str(), run_external, c);
  for (const auto& c : line_cases)
    benchmark::RegisterBenchmark((std::string("expansion/") + c.label).c_str(), expansion, c);
  for (const auto& c : match_cases)
    benchmark::RegisterBenchmark((std::string("name_match/") + c.label).c_str(), name_match, c);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
