// manpage writes the program's manual page from the README.
//
//   manpage README OUTPUT PROGRAM VERSION SUMMARY DATE
//
// A README that lacks a section the page needs, or holds one in a form the page cannot
// set, fails with one line on standard error and exit status 1, and nothing is written.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/manpage/page.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "manpage: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: manpage README OUTPUT PROGRAM VERSION SUMMARY DATE");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in.is_open()) return fail(std::string("cannot open ") + argv[1]);
  std::ostringstream readme;
  readme << in.rdbuf();
  if (in.bad()) return fail(std::string("cannot read ") + argv[1]);
  auto page = manpage::Render(readme.str(), {argv[3], argv[4], argv[5], argv[6]});
  if (!page) return fail(std::string(page.error().Message()));
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *page;
  out.close();
  if (!out) return fail(std::string("cannot write ") + argv[2]);
  return 0;
}
