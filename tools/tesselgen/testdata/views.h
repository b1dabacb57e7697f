#ifndef TOOLS_TESSELGEN_TESTDATA_VIEWS_H_
#define TOOLS_TESSELGEN_TESTDATA_VIEWS_H_

// The records the test templates render.

#include <string>

namespace testdata {

struct Link {
  std::string Label;
  std::string URL;
};

}  // namespace testdata

#endif  // TOOLS_TESSELGEN_TESTDATA_VIEWS_H_
