// An answer as it goes on the wire: status line, header and body in one buffer,
// sent with one write.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "responder.h"

// Renders `response` into `out` (cleared first); false when it cannot be rendered.
bool RenderAnswer(Response& response, boost::beast::flat_buffer& out);
