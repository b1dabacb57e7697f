/*
 * Runs the flag parser over tables of argument lists and compares what it leaves behind: the bound
 * variables, the arguments it did not consume and the error text. Both tables go through run,
 * which builds a new parser and new defaults for each call, so no case depends on an earlier one.
 * The last check calls the parser directly, since run keeps just the message of an error.
 */
#include "internal/config/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config {
namespace {

using namespace std::chrono_literals;

// The parser's results for one argument list: the variables, what remains, the error.
struct outcome {
  std::string text = "default";
  std::chrono::nanoseconds wait = 1s;
  bool on = false;
  std::vector<std::string> rest;
  std::string err;
};

// The flags are bound to the members of o before parsing, so a flag missing from args leaves that
// member at its default.
outcome run(const std::vector<std::string>& args) {
  outcome o;
  flagSet flags;
  flags.text("text", &o.text);
  flags.duration("wait", &o.wait);
  flags.boolean("on", &o.on);
  // An error that tests true means parsing failed; on success err stays empty, which the Values
  // test relies on.
  if (tessel::Error err = flags.parse(args)) o.err = err.Message();
  o.rest.assign(flags.remaining().begin(), flags.remaining().end());
  return o;
}

TEST(FlagSet, Values) {
  // The seven boolean forms share one parse: the last, -on=true, decides the value, and an
  // unaccepted spelling before it would show as an error. In the double dash case the first "--"
  // ends the flags and is dropped, so the second stays in rest with what follows.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string text;
    std::chrono::nanoseconds wait;
    bool on;
    std::vector<std::string> rest;
  } cases[] = {
      {"nothing", {}, "default", 1s, false, {}},
      {"attached values", {"-text=a=b", "-wait=2s", "-on"}, "a=b", 2s, true, {}},
      {"separate values", {"--text", "a", "--wait", "3ms"}, "a", 3ms, false, {}},
      {"empty attached text", {"-text="}, "", 1s, false, {}},
      {"value that looks like a flag", {"-text", "-on"}, "-on", 1s, false, {}},
      {"boolean does not take the next argument", {"-on", "false"}, "default", 1s, true, {"false"}},
      {"boolean forms",
       {"-on=1", "-on=0", "-on=t", "-on=T", "-on=TRUE", "-on=True", "-on=true"},
       "default",
       1s,
       true,
       {}},
      {"false forms", {"-on", "-on=f"}, "default", 1s, false, {}},
      {"last value wins", {"-text=a", "--text=b", "-text", "c"}, "c", 1s, false, {}},
      {"stops at a non-flag", {"-on", "x", "-text=a"}, "default", 1s, true, {"x", "-text=a"}},
      {"stops at a lone dash", {"-", "-on"}, "default", 1s, false, {"-", "-on"}},
      {"double dash consumed", {"--", "--", "-on"}, "default", 1s, false, {"--", "-on"}},
      {"empty argument is not a flag", {"", "-on"}, "default", 1s, false, {"", "-on"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const outcome got = run(tc.args);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.text, tc.text);
    EXPECT_EQ(got.wait.count(), tc.wait.count());
    EXPECT_EQ(got.on, tc.on);
    EXPECT_EQ(got.rest, tc.rest);
  }
}

TEST(FlagSet, Errors) {
  // Messages name a flag with one dash however it was typed, so --off=1 is reported as -off, while
  // a syntax error repeats the argument as given.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view want;
  } cases[] = {
      {"h", {"-h"}, "flag: help requested"},
      {"help", {"--help"}, "flag: help requested"},
      {"undefined", {"-off"}, "flag provided but not defined: -off"},
      {"undefined with value", {"--off=1"}, "flag provided but not defined: -off"},
      {"text needs a value", {"-text"}, "flag needs an argument: -text"},
      {"duration needs a value", {"-on", "-wait"}, "flag needs an argument: -wait"},
      {"bad duration", {"-wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error"},
      {"bad boolean", {"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {"mixed-case boolean", {"-on=tRUE"}, "invalid boolean value \"tRUE\" for -on: parse error"},
      {"three dashes", {"---on"}, "bad flag syntax: ---on"},
      {"equals first", {"-=on"}, "bad flag syntax: -=on"},
      {"double dash equals", {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(run(tc.args).err, tc.want);
  }
  std::string text;
  flagSet flags;
  flags.text("text", &text);
  const std::vector<std::string> help = {"-help"};
  // Checks that the result equals the ErrHelp value itself, which the message comparisons above do
  // not show.
  EXPECT_EQ(flags.parse(help), ErrHelp);
}

}  // namespace
}  // namespace config
