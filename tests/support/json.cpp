// Boost.JSON, compiled once for every test binary (Debian ships its headers only).
#include <boost/json/src.hpp>
