// The Date header's value for the current second, cached per thread.
#pragma once

#include <string_view>

namespace kestro::http {
std::string_view HttpDateNow();
}
