// The compiled part of Boost.URL (Debian ships it as headers only). Linked once, through this
// package: another package that needs Boost.URL depends on kes_parseutils instead of compiling
// it again.
#include <boost/url/src.hpp>
