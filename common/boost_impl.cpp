// The compiled parts of Asio, Asio's OpenSSL layer and Beast, built once for every target.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
