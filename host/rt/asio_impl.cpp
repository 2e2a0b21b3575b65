// The one translation unit that compiles Asio; every other file sees only its declarations.
#include <boost/asio/impl/src.hpp>
