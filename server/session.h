// One connection's requests and answers, in the shape of Beast's asynchronous
// server sessions: one object per connection over its socket (or our TLS
// stream over Beast's), owned by the operations in flight, a parser with its
// limits set before each read, a deadline on every read and write.
#pragma once

#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "admission.h"
#include "servingthread.h"

// The session, made for a plain connection's Socket and for the TLS stream (tlsstream.h); its
// body (sessionbody.h) is compiled only in session.cpp and sessiontls.cpp.
template <class Stream>
class Session;

// Serves a plain connection from its first request on.
void StartPlainSession(ServingThread& thread, Admission::Ticket ticket, Socket socket, std::string peer);

// Serves a TLS connection: its handshake from `firstBytes` (the bytes that
// began it, read before the TLS state was made), then its requests.
void StartTlsSession(ServingThread& thread, Admission::Ticket ticket, Admission::TlsPlace place,
                     PlainStream&& stream, boost::beast::flat_buffer&& firstBytes, std::string peer);
