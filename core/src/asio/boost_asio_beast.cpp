// Boost.Asio, its TLS layer and Boost.Beast compiled once for the whole tree. Every target is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (set at the top of the build), so
// their headers hold only declarations and templates, and each source that includes them compiles much
// faster.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
