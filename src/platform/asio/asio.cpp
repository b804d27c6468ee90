// Asio is compiled once here (separate compilation); every other file
// includes only the headers it needs.
#include <boost/asio/impl/src.hpp>
