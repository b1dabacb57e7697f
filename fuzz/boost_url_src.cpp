// Boost.URL compiled from its sources, since the packaged library is built against
// libstdc++ and the fuzz targets use libc++.
#include <boost/url/src.hpp>
