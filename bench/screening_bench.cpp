// Micro-benchmarks of the screening hot path: the value check on short and long benign values,
// and the JSON scanner's throughput on a large nested document and on a flat object.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "screening/json_scan.h"
#include "screening/patterns.h"

namespace screenproxy::screening {
namespace {

// The sentences hold no double quotes, backslashes or control characters, because the JSON
// builders below insert them unescaped.
const char* const kSentences[] = {
    "The birch canoe slid on the smooth planks. ",  "Glue the sheet to the dark blue background. ",
    "It's easy to tell the depth of a well. ",      "These days a chicken leg is a rare dish. ",
    "Rice is often served in round bowls. ",        "The juice of lemons makes fine punch. ",
    "The box was thrown beside the parked truck. ", "The hogs were fed chopped corn and garbage. ",
};

std::string benignText(size_t size) {
  // Appends whole sentences until the size is reached, then cuts: for 64 the first two give 43 +
  // 44 = 87 bytes, trimmed to 64.
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += kSentences[i % std::size(kSentences)];
  s.resize(size);
  return s;
}

void BM_MatchesAttack(benchmark::State& state, std::string value) {
  // Called ahead of the loop so that its cost stays out of the measured time.
  compilePatterns();
  for (auto _ : state) benchmark::DoNotOptimize(matchesAttack(value));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(BM_MatchesAttack, text_20B, std::string("john.smith@mail.org "));
// As long as text_20B but without a letter, so no keyword of the patterns below can start in it.
BENCHMARK_CAPTURE(BM_MatchesAttack, digits_20B, std::string("12345678901234567890"));
BENCHMARK_CAPTURE(BM_MatchesAttack, text_64B, benignText(64));
BENCHMARK_CAPTURE(BM_MatchesAttack, text_256B, benignText(256));
BENCHMARK_CAPTURE(BM_MatchesAttack, text_1KiB, benignText(1024));

// For comparison: the two patterns searched one after the other, without the prefilter.
void BM_SequentialSearches(benchmark::State& state, std::string value) {
  // An underscore is a word character, so \bshell\b does not match inside shell_exec, which needs
  // its own alternative.
  static const RE2 cmd(
      "(?i)(\\bnet\\b|\\bshell\\b|\\bcmd\\b|\\bexec\\b|\\bspawn\\b|\\bpopen\\b|"
      "\\bpassthru\\b|\\bsystem\\b|\\bproc_open\\b|\\bwget\\b|\\bcurl\\b|\\bpasswd\\b|"
      "\\bsocket_connect\\b|\\bopen_basedir\\b|\\bdisable_functions\\b|"
      "\\bfile_get_contents\\b|\\bfile_put_contents\\b|\\bcopy\\b|\\bmove\\b|"
      "\\brename\\b|\\bdelete\\b|\\bshell_exec\\b)");
  // The trailing \s+ applies to every keyword: "select 1" matches, "select" at the end of a value
  // does not.
  static const RE2 sql(
      "(?i)(\\bselect\\b|\\bupdate\\b|\\bdelete\\b|\\binsert\\b|\\breplace\\b|"
      "\\btruncate\\b|\\bcreate\\b|\\bdrop\\b|\\bunion\\b|\\bexec\\b|\\bsp_exec\\b|"
      "\\bxp_cmdshell\\b|\\bcall\\b)\\s+");
  for (auto _ : state) {
    // The second search runs only if the first finds nothing; the benign values match neither
    // pattern, so both searches are paid for.
    benchmark::DoNotOptimize(RE2::PartialMatch(value, cmd) || RE2::PartialMatch(value, sql));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(BM_SequentialSearches, text_20B, std::string("john.smith@mail.org "));
BENCHMARK_CAPTURE(BM_SequentialSearches, digits_20B, std::string("12345678901234567890"));
BENCHMARK_CAPTURE(BM_SequentialSearches, text_64B, benignText(64));
BENCHMARK_CAPTURE(BM_SequentialSearches, text_256B, benignText(256));
BENCHMARK_CAPTURE(BM_SequentialSearches, text_1KiB, benignText(1024));

// A 1 MiB document of records with nested lists and objects, numbers, escapes and non-ASCII text,
// plus a few top-level text members.
std::string nestedDocument() {
  // The fixed seed gives the same document in each run, which keeps results comparable.
  std::mt19937 rng(7);
  std::string doc =
      "{\"user\":\"alice\",\"note\":\"caf\xc3\xa9 \\\"quoted\\\" line\\n\",\"items\":[";
  // A record with its comma takes at most 181 bytes and the closing text 14, so stopping 200 short
  // keeps the document just under 1 MiB.
  for (int i = 0; doc.size() < (1u << 20) - 200; ++i) {
    if (i) doc += ',';
    doc += "{\"id\":" + std::to_string(rng() % 100000) + ",\"name\":\"";
    doc += kSentences[rng() % std::size(kSentences)];
    doc += "\",\"price\":" + std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
    doc += ",\"ratio\":-1.25e-3,\"tags\":[\"a\",\"b\\u00e9\",\"\xe2\x82\xac\"],\"ok\":true,";
    doc += "\"meta\":{\"x\":[1,2,3,{\"y\":null}],\"z\":false}}";
  }
  doc += "],\"q\":\"hello\"}";
  return doc;
}

// A 64 KiB flat object: text members of assorted lengths, some numbers and literals.
std::string flatObject() {
  std::mt19937 rng(11);
  std::string doc = "{";
  for (int i = 0; doc.size() < (64u << 10) - 100; ++i) {
    if (i) doc += ',';
    doc += "\"field_" + std::to_string(i) + "\":";
    // Of the six outcomes, 0 gives a number, 1 a literal and the other four text.
    switch (rng() % 6) {
      case 0:
        doc += std::to_string(rng());
        break;
      case 1:
        doc += "true";
        break;
      default: {
        std::string s = kSentences[rng() % std::size(kSentences)];
        // Cuts to between 5 bytes and one less than the full sentence: 5 to 42 for one of 43.
        // Sentences must be longer than 5 bytes, or the modulus would be zero.
        s.resize(5 + rng() % (s.size() - 5));
        doc += "\"" + s + "\"";
      }
    }
  }
  doc += "}";
  return doc;
}

void BM_ScanJson(benchmark::State& state, std::string doc) {
  for (auto _ : state) {
    // The result is created and destroyed within each iteration, so both costs are part of the
    // measured time.
    auto result = scanJson(doc);
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(result->members().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
// The document is built before the timed loop starts, so generating it does not count.
BENCHMARK_CAPTURE(BM_ScanJson, nested_1MiB, nestedDocument());
BENCHMARK_CAPTURE(BM_ScanJson, flat_64KiB, flatObject());

}  // namespace
}  // namespace screenproxy::screening

BENCHMARK_MAIN();
