// The one translation unit that compiles the non-template parts of Boost.Asio
// and Boost.Beast (their scheduler, reactor, socket operations, parsers and
// WebSocket helpers); files that use them compile only what they instantiate.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
