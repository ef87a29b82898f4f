// HTTPS: the TLS context made once from --tls-cert and --tls-key, and a TLS
// connection's start, before its handshake.
#pragma once

#include <memory>
#include <string>

#include "admission.h"
#include "serveroptions.h"
#include "servingthread.h"

// TLS 1.2 and later, forward secrecy and authenticated encryption only, with the
// certificate chain and key of the options. Throws OptionError (with the
// reason) when they cannot be used.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const ServerOptions& options);

// Serves a TLS connection on its thread: no TLS state is made (and no place
// among the TLS connections taken) until the client begins its handshake.
void StartTls(ServingThread& thread, Admission::Ticket ticket, Socket socket, std::string peer);
