// Boost.Asio (with its OpenSSL streams) and Boost.Beast, compiled once for the whole program:
// every other unit sees their declarations only (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set by the korvalune_asio target).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
