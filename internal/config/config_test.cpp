/*
 * Pins down the behaviour of Parse from the outside: the settings it accepts, the exact wording of
 * its refusals, which of several faults it reports, and its agreement with the README. Two tables
 * drive most of the work. Each row gives arguments and a map that stands for the environment, so
 * the variables of the process running the tests play no part. Accepted rows start from one
 * spelled-out default configuration and are compared field by field, while refused rows are
 * compared by their whole message. The last test takes its inputs from the README's table instead,
 * and uses Parse's own result for no input as the reference.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/flags.h"
#include "internal/identity/identity.h"
#include "tools/manpage/markdown.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Turns a map into the reader Parse expects. A name that is not in the map gives an empty string,
// which is what LookupEnv promises for an unset variable, so a row lists just the variables it
// cares about.
LookupEnv lookupIn(Env env) {
  // The closure owns its map. A reference to the parameter would dangle as soon as lookupIn
  // returns, before Parse makes its first call.
  return [env = std::move(env)](std::string_view name) {
    // The map's std::less<> comparator lets find take the string_view directly, without building a
    // std::string for the key.
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The host list Parse must produce when neither the variable nor the flag is set. It is written
// out here rather than split from identity::DefaultAllowedHosts, so an unintended change to that
// constant fails the tests. Order counts, because the lists are compared as vectors and Parse
// keeps hosts in order of first appearance.
std::vector<std::string> defaultHosts() {
  const std::string site(identity::SiteHost);
  const std::string maker(identity::TolvernHost);
  // The IPv6 loopback stands without brackets, since that is the normal form in which Parse stores
  // it.
  return {site, "www." + site, maker, "www." + maker, "localhost", "127.0.0.1", "::1"};
}

// The configuration expected from no arguments and no variables. The fields not set here keep the
// initialisers of Config: no metrics listener, Confine true and ShowVersion false. A change to one
// of those initialisers therefore moves both sides of the comparison and is not noticed through
// this function.
Config defaults() {
  Config c;
  // Repeated as a literal because the parser's own constants for the address and the timeout sit
  // in an unnamed namespace. Changing a default there means changing it here too.
  c.Listen = "127.0.0.1:8092";
  c.AllowedHosts = defaultHosts();
  c.ShutdownTimeout = 10s;
  c.SourceRepository = std::string(identity::SourceRepository);
  return c;
}

// Compares one field at a time, with EXPECT rather than ASSERT, so one run shows each field that
// differs. A field added to Config goes unchecked in the table tests and the README test until it
// gets a line here.
void expectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.Listen, want.Listen);
  EXPECT_EQ(got.MetricsListen, want.MetricsListen);
  EXPECT_EQ(got.AllowedHosts, want.AllowedHosts);
  // Both sides are nanosecond counts, so the spelling of a duration does not matter: "1m30s" from
  // a variable and 90s in a row both arrive as 90000000000.
  EXPECT_EQ(got.ShutdownTimeout.count(), want.ShutdownTimeout.count());
  EXPECT_EQ(got.SourceRepository, want.SourceRepository);
  EXPECT_EQ(got.Confine, want.Confine);
  EXPECT_EQ(got.ShowVersion, want.ShowVersion);
}

// Calling an empty std::function throws std::bad_function_call. Parse has to test the reader
// before its first lookup to return this error instead.
TEST(Parse, NilEnvironmentReader) {
  const auto got = Parse({}, LookupEnv());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "config: nil environment reader");
}

// Each row must parse, and must change nothing beyond what it names. The expected value is a
// complete Config, so a row about one setting also shows that the others kept their defaults.
TEST(Parse, Accepted) {
  // Builds an expected result by applying change to a fresh copy of the defaults. Rows cannot
  // affect one another, since each call starts from its own copy.
  const auto with = [](auto change) {
    Config c = defaults();
    change(c);
    return c;
  };
  // Arguments are owned strings and the environment is a map of its own for each row, so the rows
  // are independent and can be reordered or extended freely.
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    Env env;
    Config want;
  } cases[] = {
      {"defaults", {}, {}, defaults()},
      {"blank variables count as unset",
       {},
       {{"QUORRA_VESK_SITE_LISTEN", " \t\n"},
        {"QUORRA_VESK_SITE_ALLOWED_HOSTS", "  "},
        {"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "\u3000"},
        {"QUORRA_VESK_SITE_SOURCE_REPOSITORY", "\r\n"},
        {"QUORRA_VESK_SITE_CONFINE", " "}},
       defaults()},
      {"variables are trimmed",
       {},
       {{"QUORRA_VESK_SITE_LISTEN", "  127.0.0.2:9000 \t"},
        {"QUORRA_VESK_SITE_ALLOWED_HOSTS", " a.example "},
        {"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", " 1m30s "},
        {"QUORRA_VESK_SITE_SOURCE_REPOSITORY", "\u00A0https://code.example/r.git\n"}},
       with([](Config& c) {
         // The trimming belongs to variables alone: envOr strips the blanks around the value,
         // including the no-break space before the repository URL. The same blanks in a flag are
         // kept and lead to a refusal, as the "flag value not trimmed" row of the other table
         // shows.
         c.Listen = "127.0.0.2:9000";
         c.AllowedHosts = {"a.example"};
         c.ShutdownTimeout = 90s;
         c.SourceRepository = "https://code.example/r.git";
       })},
      {"flags override variables",
       {"-listen", "127.0.0.3:1", "--allowed-hosts=b.example", "-shutdown-timeout=250ms",
        "--source-repository", "https://code.example/f.git"},
       {{"QUORRA_VESK_SITE_LISTEN", "0.0.0.0:1"},
        {"QUORRA_VESK_SITE_ALLOWED_HOSTS", "a.example"},
        {"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "0"},
        {"QUORRA_VESK_SITE_SOURCE_REPOSITORY", "http://code.example/e.git"}},
       with([](Config& c) {
         // Three of the overridden variables hold values that validation would refuse: a
         // non-loopback address, a zero timeout and an http URL. The row passes because those
         // checks run once, on what is left after the flags. The timeout variable must still be
         // well formed, as it is parsed before the flags are; "0" is, and would fail just the
         // later range check.
         c.Listen = "127.0.0.3:1";
         c.AllowedHosts = {"b.example"};
         c.ShutdownTimeout = 250ms;
         c.SourceRepository = "https://code.example/f.git";
       })},
      {"last flag wins",
       {"-listen=127.0.0.1:1", "--listen", "127.0.0.2:2", "-version", "-version=false"},
       {},
       with([](Config& c) { c.Listen = "127.0.0.2:2"; })},
      {"version", {"-version"}, {}, with([](Config& c) { c.ShowVersion = true; })},
      {"version with two dashes and a value", {"--version=T"}, {}, with([](Config& c) {
         // A boolean flag may carry its value after "=", and "T" counts as true. The row before
         // this one gives the flag bare, with the same result.
         c.ShowVersion = true;
       })},
      {"double dash ends the flags", {"--"}, {}, defaults()},
      {"confinement off by the variable, trimmed",
       {},
       {{"QUORRA_VESK_SITE_CONFINE", " false\n"}},
       with([](Config& c) { c.Confine = false; })},
      {"confinement off by the flag", {"-confine=0"}, {}, with([](Config& c) {
         // "0" turns the setting off here, as "false" does in the variable above. The next row
         // goes the other way: the variable's "F" is read first, then the bare flag sets the field
         // back to true, which gives the defaults again.
         c.Confine = false;
       })},
      {"confine flag overrides the variable",
       {"--confine"},
       {{"QUORRA_VESK_SITE_CONFINE", "F"}},
       defaults()},
      {"hosts lower-cased, trimmed and de-duplicated",
       {"-allowed-hosts= LocalHost ,localhost,\tLOCALHOST\n"},
       {},
       with([](Config& c) { c.AllowedHosts = {"localhost"}; })},
      {"bracketed IPv6 host", {"-allowed-hosts=[::1]"}, {}, with([](Config& c) {
         // The brackets are removed on the way in, so "[::1]" and "::1" in one list would count as
         // the same host.
         c.AllowedHosts = {"::1"};
       })},
      {"IPv6 host keeps its written form",
       {"-allowed-hosts=::1,0:0::1,[::FFFF:7F00:1],::ffff:127.0.0.1"},
       {},
       with([](Config& c) {
         // Duplicates are found by comparing normalised text, not addresses. "::1" and "0:0::1"
         // are one address but two spellings, so both stay, and so do the two forms of the mapped
         // 127.0.0.1. Normalising only drops the brackets and lower-cases "FFFF:7F00" here. The
         // listen addresses are treated differently: there, two spellings of one address do
         // collide.
         c.AllowedHosts = {"::1", "0:0::1", "::ffff:7f00:1", "::ffff:127.0.0.1"};
       })},
      {"non-ASCII host lower-cased",
       {"-allowed-hosts=\u00C9T\u00C9.example"},
       {},
       with([](Config& c) { c.AllowedHosts = {"\u00E9t\u00E9.example"}; })},
      {"IPv6 loopback listen", {"-listen=[::1]:8092"}, {}, with([](Config& c) {
         // Unlike an allowed host, a listen address keeps its brackets, because Listen holds the
         // text as configured and is split into host and port for checking alone.
         c.Listen = "[::1]:8092";
       })},
      {"IPv4-mapped loopback listen", {"-listen=[::ffff:127.0.0.1]:80"}, {}, with([](Config& c) {
         // The loopback check sees through the IPv4-mapped form, yet the stored text is not
         // rewritten to 127.0.0.1.
         c.Listen = "[::ffff:127.0.0.1]:80";
       })},
      {"any address in 127/8 and the highest port",
       {"-listen=127.255.255.254:65535"},
       {},
       with([](Config& c) { c.Listen = "127.255.255.254:65535"; })},
      {"shortest timeout", {"-shutdown-timeout=1ns"}, {}, with([](Config& c) {
         // The smallest duration above zero. The lower bound is exclusive, so 1ns passes while 0
         // is refused in the other table.
         c.ShutdownTimeout = 1ns;
       })},
      {"longest timeout", {"-shutdown-timeout", "5m"}, {}, with([](Config& c) {
         // The upper bound is inclusive: 5m passes, and the other table refuses 5m0.000000001s,
         // one nanosecond more.
         c.ShutdownTimeout = 5min;
       })},
      {"upper-case scheme",
       {"-source-repository=HTTPS://code.example/r.git"},
       {},
       with([](Config& c) { c.SourceRepository = "HTTPS://code.example/r.git"; })},
      {"metrics listener from the variable, trimmed",
       {},
       {{"QUORRA_VESK_SITE_METRICS_LISTEN", " 127.0.0.1:9102\n"}},
       with([](Config& c) { c.MetricsListen = "127.0.0.1:9102"; })},
      {"blank metrics variable: no metrics listener",
       {},
       {{"QUORRA_VESK_SITE_METRICS_LISTEN", " \t"}},
       defaults()},
      {"metrics flag overrides the variable",
       {"--metrics-listen", "[::1]:9102"},
       {{"QUORRA_VESK_SITE_METRICS_LISTEN", "0.0.0.0:1"}},
       with([](Config& c) { c.MetricsListen = "[::1]:9102"; })},
      {"empty metrics flag turns the variable's listener off",
       {"-metrics-listen="},
       {{"QUORRA_VESK_SITE_METRICS_LISTEN", "127.0.0.1:9102"}},
       defaults()},
      // Another address with the same port, or the same address of the other family, is
      // another socket.
      {"metrics on another loopback address, same port",
       {"-metrics-listen=127.0.0.2:8092"},
       {},
       with([](Config& c) { c.MetricsListen = "127.0.0.2:8092"; })},
      {"metrics on the IPv6 loopback, same port",
       {"-metrics-listen=[::1]:8092"},
       {},
       with([](Config& c) { c.MetricsListen = "[::1]:8092"; })},
      {"canonical escapes and kept characters in the path",
       {"-source-repository=https://code.example:443/a%C3%A9~$&+,;=:@/r.git"},
       {},
       with([](Config& c) {
         // The path is decoded and escaped again, and must come back as the same text. "%C3%A9"
         // becomes two bytes and returns as "%C3%A9", and the punctuation after it is left raw by
         // the escaper, so the URL is accepted. With lower-case "%c3%a9" the round trip gives
         // upper-case digits and the URL is refused. An explicit port is no obstacle.
         c.SourceRepository = "https://code.example:443/a%C3%A9~$&+,;=:@/r.git";
       })},
  };
  for (const auto& tc : cases) {
    // The trace adds the row's name to failures reported inside expectConfig, whose own line
    // numbers are the same for each row.
    SCOPED_TRACE(tc.name);
    const auto got = Parse(tc.args, lookupIn(tc.env));
    // The fatal form is needed because reading the value of an expected that holds an error is
    // undefined behaviour. It also ends the test, so rows after a wrongly refused one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    expectConfig(*got, tc.want);
  }
}

// Each row must fail with exactly the message given, prefix and quoting included, so rewording an
// error in the parser, or in the helpers whose text it passes on, means editing rows here. The
// groups follow the order in which Parse works: variables, flags, positional arguments, hosts,
// listen, metrics listen, timeout and repository. Rows with several faults near the end fix that
// order.
TEST(Parse, Refused) {
  const struct {
    std::string_view name;
    // Owned strings let an argument contain a NUL, provided the row gives the length, since a
    // plain literal would stop at the NUL. "-allowed-hosts=" is 15 bytes and "a", NUL, "b" make
    // 18. The length in such a row must be counted again when its text changes.
    std::vector<std::string> args;
    Env env;
    // Control bytes appear here in the escaped form that quoting gives them, such as \x00, so
    // these literals contain no NUL themselves and can be plain string views.
    std::string_view want;
  } cases[] = {
      // The variable is read before the flags, so a valid flag does not hide it.
      {"malformed timeout variable",
       {"-shutdown-timeout=5s"},
       {{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "soon"}},
       "config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT: time: invalid duration \"soon\""},
      {"timeout variable without unit",
       {},
       {{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "30"}},
       "config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT: time: missing unit in duration \"30\""},
      {"timeout variable with unknown unit",
       {},
       {{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "1d"}},
       "config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT: time: unknown unit \"d\" in duration \"1d\""},

      {"malformed confine variable",
       {"-confine=false"},
       {{"QUORRA_VESK_SITE_CONFINE", "off"}},
       "config: QUORRA_VESK_SITE_CONFINE: invalid boolean value \"off\""},

      {"undefined flag", {"-port=1"}, {}, "config: flags: flag provided but not defined: -port"},
      {"text flag without value",
       {"-listen"},
       {},
       "config: flags: flag needs an argument: -listen"},
      {"duration flag without value",
       {"--shutdown-timeout"},
       {},
       "config: flags: flag needs an argument: -shutdown-timeout"},
      {"malformed duration flag",
       {"-shutdown-timeout=1x\n"},
       {},
       "config: flags: invalid value \"1x\\n\" for flag -shutdown-timeout: parse error"},
      {"malformed boolean flag",
       {"-version=yes"},
       {},
       "config: flags: invalid boolean value \"yes\" for -version: parse error"},
      {"empty boolean value",
       {"-version="},
       {},
       "config: flags: invalid boolean value \"\" for -version: parse error"},
      {"three dashes", {"---listen=x"}, {}, "config: flags: bad flag syntax: ---listen=x"},
      {"empty name", {"-=x"}, {}, "config: flags: bad flag syntax: -=x"},
      {"flag error after a valid flag",
       {"-version", "--=1"},
       {},
       "config: flags: bad flag syntax: --=1"},

      {"positional argument",
       {"serve"},
       {},
       "config: unexpected positional arguments: [\"serve\"]"},
      {"positional argument after flags, flags after it included",
       {"-listen=127.0.0.1:1", "serve", "-version", "a\"b\\c\n"},
       {},
       "config: unexpected positional arguments: [\"serve\" \"-version\" \"a\\\"b\\\\c\\n\"]"},
      {"lone dash",
       {"-", "-version"},
       {},
       "config: unexpected positional arguments: [\"-\" \"-version\"]"},
      {"flags after double dash",
       {"--", "-version"},
       {},
       "config: unexpected positional arguments: [\"-version\"]"},
      {"empty positional argument", {""}, {}, "config: unexpected positional arguments: [\"\"]"},

      {"empty host list", {"-allowed-hosts="}, {}, "config: invalid allowed host \"\""},
      {"empty field",
       {"-allowed-hosts=a.example,,b.example"},
       {},
       "config: invalid allowed host \"\""},
      {"trailing comma", {"-allowed-hosts=a.example,"}, {}, "config: invalid allowed host \"\""},
      {"blank field quoted untrimmed",
       {"-allowed-hosts=a.example, \t"},
       {},
       "config: invalid allowed host \" \\t\""},
      {"empty brackets", {"-allowed-hosts=[]"}, {}, "config: invalid allowed host \"[]\""},
      {"slash",
       {"-allowed-hosts= A.example/x"},
       {},
       "config: invalid allowed host \" A.example/x\""},
      {"backslash", {"-allowed-hosts=a\\b"}, {}, "config: invalid allowed host \"a\\\\b\""},
      {"at sign",
       {"-allowed-hosts=u@a.example"},
       {},
       "config: invalid allowed host \"u@a.example\""},
      {"asterisk", {"-allowed-hosts=*.example"}, {}, "config: invalid allowed host \"*.example\""},
      {"question mark", {"-allowed-hosts=a?"}, {}, "config: invalid allowed host \"a?\""},
      {"number sign", {"-allowed-hosts=a#"}, {}, "config: invalid allowed host \"a#\""},
      {"NUL",
       {std::string("-allowed-hosts=a\0b", 18)},
       {},
       "config: invalid allowed host \"a\\x00b\""},
      {"host with port",
       {"-allowed-hosts=localhost:8092"},
       {},
       "config: allowed host \"localhost:8092\" must not include a port"},
      {"bracketed IPv6 with port",
       {"-allowed-hosts=[::1]:8092"},
       {},
       "config: allowed host \"[::1]:8092\" must not include a port"},
      {"IPv6 with zone",
       {"-allowed-hosts=fe80::1%eth0"},
       {},
       "config: allowed host \"fe80::1%eth0\" must not include a port"},

      {"all addresses",
       {"-listen=0.0.0.0:8092"},
       {},
       "config: refusing listen host \"0.0.0.0\": require a literal loopback IP"},
      {"name",
       {"-listen=localhost:8092"},
       {},
       "config: refusing listen host \"localhost\": require a literal loopback IP"},
      {"flag value not trimmed",
       {"-listen= 127.0.0.1:8092"},
       {},
       "config: refusing listen host \" 127.0.0.1\": require a literal loopback IP"},
      {"empty host",
       {"-listen=:8092"},
       {},
       "config: refusing listen host \"\": require a literal loopback IP"},
      {"private address",
       {"-listen=10.0.0.1:80"},
       {},
       "config: refusing listen host \"10.0.0.1\": require a literal loopback IP"},
      {"leading zeros",
       {"-listen=127.000.0.1:80"},
       {},
       "config: refusing listen host \"127.000.0.1\": require a literal loopback IP"},
      {"IPv4-mapped non-loopback",
       {"-listen=[::ffff:10.0.0.1]:80"},
       {},
       "config: refusing listen host \"::ffff:10.0.0.1\": require a literal loopback IP"},
      // Every byte of the host counts: a NUL must not end it early.
      {"NUL in host",
       {std::string("-listen=127.0.0.1\0x:8092", 24)},
       {},
       "config: refusing listen host \"127.0.0.1\\x00x\": require a literal loopback IP"},
      {"IPv6 loopback with zone",
       {"-listen=[::1%lo]:80"},
       {},
       "config: refusing listen host \"::1%lo\": require a literal loopback IP"},
      {"port 0", {"-listen=127.0.0.1:0"}, {}, "config: invalid listen port \"0\""},
      {"port 65536", {"-listen=127.0.0.1:65536"}, {}, "config: invalid listen port \"65536\""},
      {"huge port",
       {"-listen=127.0.0.1:99999999999999999999"},
       {},
       "config: invalid listen port \"99999999999999999999\""},
      {"signed port", {"-listen=127.0.0.1:+80"}, {}, "config: invalid listen port \"+80\""},
      {"empty port", {"-listen=127.0.0.1:"}, {}, "config: invalid listen port \"\""},
      {"service name", {"-listen=[::1]:http"}, {}, "config: invalid listen port \"http\""},
      {"no port",
       {"-listen=127.0.0.1"},
       {},
       "config: listen address: address 127.0.0.1: missing port in address"},
      {"unbracketed IPv6",
       {"-listen=::1:8092"},
       {},
       "config: listen address: address ::1:8092: too many colons in address"},
      {"unclosed bracket",
       {"-listen=[::1:8092"},
       {},
       "config: listen address: address [::1:8092: missing ']' in address"},
      {"bracket without port",
       {"-listen=[::1]"},
       {},
       "config: listen address: address [::1]: missing port in address"},
      {"junk after bracket",
       {"-listen=[::1]x:80"},
       {},
       "config: listen address: address [::1]x:80: missing port in address"},
      {"stray bracket",
       {"-listen=127.0.0.1]:80"},
       {},
       "config: listen address: address 127.0.0.1]:80: unexpected ']' in address"},

      {"metrics on all addresses",
       {"-metrics-listen=0.0.0.0:9102"},
       {},
       "config: refusing metrics listen host \"0.0.0.0\": require a literal loopback IP"},
      {"metrics on a name",
       {},
       {{"QUORRA_VESK_SITE_METRICS_LISTEN", "localhost:9102"}},
       "config: refusing metrics listen host \"localhost\": require a literal loopback IP"},
      {"metrics flag not trimmed",
       {"-metrics-listen=127.0.0.1:9102 "},
       {},
       "config: invalid metrics listen port \"9102 \""},
      {"metrics port 0",
       {"-metrics-listen=127.0.0.1:0"},
       {},
       "config: invalid metrics listen port \"0\""},
      {"metrics without port",
       {"-metrics-listen=127.0.0.1"},
       {},
       "config: metrics listen address: address 127.0.0.1: missing port in address"},
      {"metrics unbracketed IPv6",
       {"-metrics-listen=::1:9102"},
       {},
       "config: metrics listen address: address ::1:9102: too many colons in address"},
      {"metrics on the listen address",
       {"-metrics-listen=127.0.0.1:8092"},
       {},
       "config: metrics listen address \"127.0.0.1:8092\" must differ from the listen address"},
      {"metrics on the listen address written otherwise",
       {"-listen=[::ffff:127.0.0.1]:8092", "-metrics-listen=127.0.0.1:08092"},
       {},
       "config: metrics listen address \"127.0.0.1:08092\" must differ from the listen address"},
      {"metrics on the IPv6 listen address",
       {"-listen=[::1]:80", "-metrics-listen=[0:0::1]:80"},
       {},
       "config: metrics listen address \"[0:0::1]:80\" must differ from the listen address"},
      {"listen reported before metrics listen",
       {"-listen=0.0.0.0:1", "-metrics-listen=0.0.0.0:2"},
       {},
       "config: refusing listen host \"0.0.0.0\": require a literal loopback IP"},
      {"metrics listen reported before timeout",
       {"-metrics-listen=0.0.0.0:2", "-shutdown-timeout=0"},
       {},
       "config: refusing metrics listen host \"0.0.0.0\": require a literal loopback IP"},

      {"zero timeout",
       {"-shutdown-timeout=0"},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"negative timeout",
       {"-shutdown-timeout=-1s"},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"timeout above 5m",
       {"-shutdown-timeout=5m0.000000001s"},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"zero timeout variable",
       {},
       {{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "0s"}},
       "config: shutdown timeout must be greater than zero and at most 5m"},

      {"space in repository",
       {"-source-repository=https://code.example/a b.git"},
       {},
       "config: source repository must not contain whitespace"},
      {"vertical tab in repository",
       {"-source-repository=https://code.example/r.git\v"},
       {},
       "config: source repository must not contain whitespace"},
      {"bad escape",
       {"-source-repository=https://code.example/%zz.git"},
       {},
       "config: source repository: parse \"https://code.example/%zz.git\": invalid URL syntax"},
      {"control character",
       {"-source-repository=https://code.example/\x01.git"},
       {},
       "config: source repository: parse \"https://code.example/\\x01.git\": invalid URL syntax"},
      {"bad port",
       {"-source-repository=https://code.example:8x/r.git"},
       {},
       "config: source repository: parse \"https://code.example:8x/r.git\": invalid URL syntax"},
      {"http",
       {"-source-repository=http://code.example/r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"user name",
       {"-source-repository=https://me@code.example/r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"empty user information",
       {"-source-repository=https://@code.example/r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"empty host",
       {"-source-repository=https:///r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"no authority",
       {"-source-repository=https:r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"relative",
       {"-source-repository=code.example/r.git"},
       {},
       "config: source repository must be an HTTPS URL without user information"},
      {"query",
       {"-source-repository=https://code.example/r.git?x=1"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"empty query",
       {"-source-repository=https://code.example/r.git?"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"fragment",
       {"-source-repository=https://code.example/r.git#x"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"escaped slash",
       {"-source-repository=https://code.example/a%2Fr.git"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"escaped letter",
       {"-source-repository=https://code.example/%72.git"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"lower-case escape",
       {"-source-repository=https://code.example/a%c3%a9.git"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"raw asterisk",
       {"-source-repository=https://code.example/a*.git"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"raw parenthesis",
       {"-source-repository=https://code.example/(a).git"},
       {},
       "config: source repository must not contain query, fragment, or encoded path data"},
      {"root .git",
       {"-source-repository=https://code.example/.git"},
       {},
       "config: source repository must end in a non-root .git path"},
      {"no .git",
       {"-source-repository=https://code.example/r"},
       {},
       "config: source repository must end in a non-root .git path"},
      {"no path",
       {"-source-repository=https://code.example"},
       {},
       "config: source repository must end in a non-root .git path"},
      {"upper-case .GIT",
       {"-source-repository=https://code.example/r.GIT"},
       {},
       "config: source repository must end in a non-root .git path"},
      {"escaped line feed",
       {"-source-repository=https://code.example/a%0A.git"},
       {},
       "config: source repository must end in a non-root .git path"},
      {"escaped NUL in host",
       {"-source-repository=https://code%00.example/r.git"},
       {},
       "config: source repository must end in a non-root .git path"},

      // When several settings are wrong: hosts, then listen, then timeout, then repository.
      {"hosts reported first",
       {"-allowed-hosts=a:1", "-listen=0.0.0.0:1", "-shutdown-timeout=0", "-source-repository=x",
        "-version"},
       {},
       "config: allowed host \"a:1\" must not include a port"},
      {"listen reported before timeout",
       {"-listen=0.0.0.0:1", "-shutdown-timeout=0", "-source-repository=x", "-version"},
       {},
       "config: refusing listen host \"0.0.0.0\": require a literal loopback IP"},
      {"timeout reported before repository",
       {"-shutdown-timeout=6m", "-source-repository=x"},
       {},
       "config: shutdown timeout must be greater than zero and at most 5m"},
      {"positional arguments reported before settings",
       {"-listen=0.0.0.0:1", "x"},
       {},
       "config: unexpected positional arguments: [\"x\"]"},
      {"flags reported before settings",
       {"-listen=0.0.0.0:1", "-nope"},
       {},
       "config: flags: flag provided but not defined: -nope"},
      {"variables reported before flags",
       {"-nope"},
       {{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "x"}},
       "config: QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT: time: invalid duration \"x\""},
      {"invalid variable replaced by flag is not checked",
       {"-listen=127.0.0.1:1"},
       {{"QUORRA_VESK_SITE_LISTEN", "0.0.0.0:1"},
        {"QUORRA_VESK_SITE_SOURCE_REPOSITORY", "http://x/r.git"}},
       "config: source repository must be an HTTPS URL without user information"},
  };
  // The final row shows why the exact message matters. Both of its variables are invalid, and
  // listen is validated before the repository, so a complaint about listen would come first if the
  // flag had not replaced that variable. Getting the repository's message proves the replaced
  // value was dropped unchecked.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = Parse(tc.args, lookupIn(tc.env));
    // Fatal, because asking an expected that holds a value for its error is undefined behaviour.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), tc.want);
  }
}

// Callers can tell a help request from other flag errors, and a wrapped cause from the
// configuration layer's own wording.
TEST(Parse, KeepsCauses) {
  // The three spellings lead to the same error although Parse registers no help flag: the flag set
  // recognises them by itself, with one dash or two and with or without a value.
  for (const std::string arg : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    // A valid flag follows, to show that the help request still ends in an error. The vector keeps
    // the strings alive during the call, as Parse takes a span, which owns nothing.
    const std::vector<std::string> args = {arg, "-version"};
    const auto got = Parse(args, lookupIn({}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "config: flags: flag: help requested");
    // One Unwrap must reach ErrHelp itself, so Parse may add just one layer around a flag error. A
    // second one would keep a caller that unwraps once from recognising the request.
    EXPECT_EQ(got.error().Unwrap(), ErrHelp);
  }

  const auto timeout = Parse({}, lookupIn({{"QUORRA_VESK_SITE_SHUTDOWN_TIMEOUT", "x"}}));
  ASSERT_FALSE(timeout.has_value());
  // Unwrapping removes the part that names the variable and leaves the duration parser's own
  // message, with its "time: " prefix.
  EXPECT_EQ(timeout.error().Unwrap().Message(), "time: invalid duration \"x\"");

  const std::vector<std::string> listen = {"-listen=127.0.0.1"};
  const auto split = Parse(listen, lookupIn({}));
  ASSERT_FALSE(split.has_value());
  // This error has two layers around the splitter's "missing port in address": the outer names the
  // setting, the inner the address. One Unwrap removes the outer layer alone, so the address is
  // still in the text.
  EXPECT_EQ(split.error().Unwrap().Message(), "address 127.0.0.1: missing port in address");
}

// The README's configuration table is the operator's reference and the source of the
// manual page: each flag it names is taken, each default it gives is the one Parse uses,
// and its variables are exactly those Parse reads. A row without a variable is a switch.
// A default written as a code span is a value; one in words is the setting's absence.
TEST(Parse, ReadmeTable) {
  // A file that cannot be opened raises no error at this point. It yields empty text, and the
  // checks that follow have to catch it.
  std::ifstream in(QV_README, std::ios::binary);
  std::ostringstream readme;
  readme << in.rdbuf();
  const auto blocks = manpage::Section(readme.str(), "Configuration");
  ASSERT_TRUE(blocks.has_value()) << blocks.error().Message();
  // Takes the first block in the section that has rows. Another table placed ahead of the settings
  // in that section of the README would be read in their place.
  const auto table = std::find_if(blocks->begin(), blocks->end(),
                                  [](const manpage::Block& b) { return !b.Rows.empty(); });
  // Must come before the dereference below, which would be invalid at the end iterator.
  ASSERT_NE(table, blocks->end());
  // A first row exists, since the search accepted just a block with rows. It holds the titles,
  // which is why the loop further down starts at 1.
  const auto& header = table->Rows.front();
  // Columns are found by title, so they can be moved in the README without touching this test, but
  // a renamed title stops it at the assertion below.
  const auto flagAt = manpage::Column(header, "Flag");
  const auto envAt = manpage::Column(header, "Environment variable");
  const auto defaultAt = manpage::Column(header, "Default");
  ASSERT_TRUE(flagAt && envAt && defaultAt);

  // The reference is what Parse returns for no input, not the defaults() function, so the README
  // is measured against the parser itself. The literal values are pinned by the Accepted test.
  const auto unset = Parse({}, lookupIn({}));
  ASSERT_TRUE(unset.has_value()) << unset.error().Message();
  // Collects the variables the table names, for the comparison at the end. Being a set, it does
  // not notice a variable listed in two rows.
  std::set<std::string, std::less<>> named;
  for (std::size_t r = 1; r < table->Rows.size(); ++r) {
    const auto& row = table->Rows[r];
    SCOPED_TRACE(row[*flagAt]);
    const auto flag = manpage::CodeSpan(row[*flagAt]);
    // The cell's code span must be the bare flag, without a sample value, because the default is
    // appended to it below to form an argument.
    ASSERT_TRUE(flag && flag->starts_with('-'));
    if (row[*envAt].empty()) {
      // A switch is tried alone, and the test asks just that it is accepted. What it does, and
      // what its default cell says, are not checked here.
      const std::vector<std::string> args{std::string(*flag)};
      const auto got = Parse(args, lookupIn({}));
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    const auto env = manpage::CodeSpan(row[*envAt]);
    ASSERT_TRUE(env.has_value());
    // Recorded before the default is looked at. A row whose default is in words skips the rest of
    // the loop, but its variable must still count in the final comparison.
    named.emplace(*env);
    // A default given in words ("empty: no metrics listener") has no value to feed back.
    const auto fallback = manpage::CodeSpan(row[*defaultAt]);
    if (!fallback) continue;
    // Joining with "=" suits boolean and valued flags alike, as in -confine=true and
    // -shutdown-timeout=10s.
    const std::vector<std::string> args{std::string(*flag) + "=" + std::string(*fallback)};
    const auto byFlag = Parse(args, lookupIn({}));
    ASSERT_TRUE(byFlag.has_value()) << byFlag.error().Message();
    // Giving the documented default explicitly must change nothing. The comparison is made after
    // parsing, so a timeout written as 10000ms would pass for 10s, but a host list in another
    // order would fail.
    expectConfig(*byFlag, *unset);
    // This catches a wrong default, not a misspelt variable: Parse would never ask for the wrong
    // name, would fall back to its default and would match. The comparison of names at the end
    // covers that case.
    const auto byEnv = Parse({}, lookupIn({{std::string(*env), std::string(*fallback)}}));
    ASSERT_TRUE(byEnv.has_value()) << byEnv.error().Message();
    expectConfig(*byEnv, *unset);
  }

  std::set<std::string, std::less<>> read;
  (void)Parse({}, [&](std::string_view name) {
    // Each name is copied into the set as Parse asks for it. The empty answer makes the setting
    // fall back to its default, so no value fails to parse and cuts the lookups short. The
    // recording relies on Parse reading its variables unconditionally; one read just under some
    // other setting would be missed.
    read.emplace(name);
    return std::string();
  });
  // Equality works in both directions: it fails for a variable Parse reads that has no row, and
  // for a name in the table that Parse does not read. Adding, renaming or removing a variable
  // therefore needs a matching change in the README.
  EXPECT_EQ(read, named);
}

}  // namespace
}  // namespace config
