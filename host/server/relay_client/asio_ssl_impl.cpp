// The one translation unit that compiles Asio's TLS part (Asio is built separately, see rt).
#include <boost/asio/ssl/impl/src.hpp>
