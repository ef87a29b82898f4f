#include "wire.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Handing the socket its dozen header pieces through Beast's buffer views
// costs more than the answer itself (docs/performance.md), so the pieces are
// copied into one buffer. The header is written by Beast's own fields writer,
// then the body; the serializer renders anything else (chunks). The fields
// writer is Beast's own, though not documented: the exact bytes it renders are
// pinned by tests/server/wire_test.cpp.
bool RenderAnswer(Response& response, beast::flat_buffer& out) {
  out.clear();
  auto append = [&out](asio::const_buffer piece) {
    out.commit(asio::buffer_copy(out.prepare(piece.size()), piece));
  };
  if (!response.chunked()) {
    Response::fields_type::writer header(response, response.version(), response.result_int());
    const auto pieces = header.get();
    for (asio::const_buffer piece : beast::buffers_range_ref(pieces)) append(piece);
    append(asio::buffer(response.body()));
    return true;
  }
  http::serializer<false, http::string_body> serializer{response};
  boost::system::error_code ec;
  do {
    serializer.next(ec, [&](boost::system::error_code& e, const auto& buffers) {
      e = {};
      std::size_t n = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        append(piece);
        n += piece.size();
      }
      serializer.consume(n);
    });
  } while (!ec && !serializer.is_done());
  return !ec;
}
