// Boost.JSON's sources, compiled once for everything that links this library: Debian ships the
// library as headers only, and a program may hold its definitions only once.
#include <boost/json/src.hpp>
